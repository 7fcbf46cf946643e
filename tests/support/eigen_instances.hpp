// SPDX-License-Identifier: MIT
// Eigen's sparse LU with COLAMD and its column-pivoting QR, for the three
// scalars the tests use, compiled once in eigen_instances.cpp. Every test file
// that uses the default factorisation or the acceleration would otherwise
// compile these class templates afresh, which was about a third of the test
// suite's build. The declarations only stop implicit instantiation: a file
// that is compiled without them still builds and behaves the same.
#pragma once

#include <Eigen/QR>
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

#define TEST_SUPPORT_EIGEN_INSTANCES(prefix, Scalar)                   \
    prefix template class Eigen::internal::SparseLUImpl<Scalar, int>;  \
    prefix template class Eigen::SparseLU<Eigen::SparseMatrix<Scalar>, \
                                          Eigen::COLAMDOrdering<int>>; \
    prefix template class Eigen::ColPivHouseholderQR<                  \
        Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>>;

#ifndef TEST_SUPPORT_EIGEN_INSTANCES_DEFINE
TEST_SUPPORT_EIGEN_INSTANCES(extern, float)
TEST_SUPPORT_EIGEN_INSTANCES(extern, double)
TEST_SUPPORT_EIGEN_INSTANCES(extern, long double)
#endif
