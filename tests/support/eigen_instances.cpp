// SPDX-License-Identifier: MIT
// The one compilation of the instances that eigen_instances.hpp declares.
#define TEST_SUPPORT_EIGEN_INSTANCES_DEFINE
#include "eigen_instances.hpp"

TEST_SUPPORT_EIGEN_INSTANCES(, float)
TEST_SUPPORT_EIGEN_INSTANCES(, double)
TEST_SUPPORT_EIGEN_INSTANCES(, long double)
