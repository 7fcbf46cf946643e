// SPDX-License-Identifier: MIT
/// \file
/// Fixed-point and Newton iteration for nonlinear systems A(x) x = b.
///
/// Every routine is generic over
///   - the matrix functor: a const callable taking the current iterate (a
///     dense column vector) and returning, by value or by reference, a
///     square sparse Eigen matrix A(x) of either storage order. The routines
///     copy the result at once into column-major storage, which SparseLU
///     needs, so a functor that rewrites one shared matrix in place is fine;
///   - the vectors: any Eigen dense column-vector expression of the matrix's
///     scalar type (float, double or long double) and size, such as a
///     VectorXd, a fixed-size Vector3d, a Map, a Ref or a segment. Inputs are
///     read only; all work is done in the plain vector type of b
///     (`typename Derived::PlainObject`), so a view never aliases an iterate.
///
/// Each step copies A(x), orders its columns with COLAMD and factorises it
/// with SparseLU from scratch. Nothing is cached between steps, unless
/// with_solver (solver_choice.hpp) names another solver and has it analyse
/// the pattern once a solve. When the
/// factorisation fails, as it does for a NaN iterate or a singular A(x), the
/// step returns NaNs instead of solving. An empty system (n = 0) has the
/// empty solution, which a step returns without factorising.
///
/// The routines check their arguments in every build, NDEBUG or not: a call
/// whose sizes do not fit, or whose tolerances are negative or NaN, throws
/// std::invalid_argument before anything is computed. Types that cannot work
/// (a dense A(x), a row vector, an integer or complex scalar) are refused at
/// compile time by a static_assert that names the requirement.
///
/// This header brings in the whole generic library but matrix_free.hpp,
/// which takes in Eigen's unsupported IterativeSolvers module; each concept
/// has a header of its own beside it: types.hpp, steps.hpp, solves.hpp,
/// observer.hpp, drivers.hpp, solver_choice.hpp, tridiagonal_solver.hpp,
/// with_jacobian.hpp, jacobian_error.hpp and matrix_free.hpp, with their helpers under detail/.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/drivers.hpp>
#include <nonlinear_iterations/jacobian_error.hpp>
#include <nonlinear_iterations/observer.hpp>
#include <nonlinear_iterations/solver_choice.hpp>
#include <nonlinear_iterations/solves.hpp>
#include <nonlinear_iterations/steps.hpp>
#include <nonlinear_iterations/tridiagonal_solver.hpp>
#include <nonlinear_iterations/types.hpp>
#include <nonlinear_iterations/with_jacobian.hpp>

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseLU>

#include <cmath>
#include <iostream>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
