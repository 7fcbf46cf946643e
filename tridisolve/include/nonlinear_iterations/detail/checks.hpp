// SPDX-License-Identifier: MIT
// The run-time checks of the arguments, made in every build: a call that
// cannot be served throws std::invalid_argument naming the routine.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>

#include <Eigen/Core>

#include <functional>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace nonlinear_iterations {
namespace detail {

// A stream for a refusal's text, in the classic locale: a global locale
// that groups digits would otherwise write 1234 as "1,234".
inline std::ostringstream message_stream()
{
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    return stream;
}

[[noreturn]] NONLINEAR_ITERATIONS_COLD inline void refuse(const char* routine,
                                                          const std::string& what)
{
    throw std::invalid_argument(std::string("nonlinear_iterations::") + routine + ": " + what);
}

// The refusal "<first> <verb> <n entries>, but <second> has <m entries>".
// The messages are built by these functions of no template, once, and not
// inline in every check that a solve instantiates.
[[noreturn]] NONLINEAR_ITERATIONS_COLD inline void refuse_sizes(const char* routine,
                                                                const char* first, const char* verb,
                                                                Eigen::Index n, const char* second,
                                                                Eigen::Index m)
{
    auto what = detail::message_stream();
    what << first << ' ' << verb << ' ' << n << (n == 1 ? " entry" : " entries") << ", but "
         << second << " has " << m << (m == 1 ? " entry" : " entries");
    refuse(routine, what.str());
}

// The refusal "<name> is <rows> x <cols>, but <sized_by> has <n entries>".
[[noreturn]] NONLINEAR_ITERATIONS_COLD inline void refuse_shape(const char* routine,
                                                                const char* name, Eigen::Index rows,
                                                                Eigen::Index cols,
                                                                const char* sized_by,
                                                                Eigen::Index n)
{
    auto what = detail::message_stream();
    what << name << " is " << rows << " x " << cols << ", but " << sized_by << " has " << n
         << (n == 1 ? " entry" : " entries");
    refuse(routine, what.str());
}

// The refusal "<name> = <value> <rule>", the value as a stream prints it.
template <typename Value>
[[noreturn]] NONLINEAR_ITERATIONS_COLD void refuse_value(const char* routine, const char* name,
                                                         Value value, const char* rule)
{
    auto what = detail::message_stream();
    what << name << " = " << value << ' ' << rule;
    refuse(routine, what.str());
}

// How many entries x_new can hold: a resizable plain vector its capacity
// (-1 for no bound), anything else its size.
template <typename DerivedOut>
Eigen::Index capacity(const Eigen::MatrixBase<DerivedOut>& out)
{
    using Out = std::decay_t<DerivedOut>;
    if constexpr (std::is_base_of<Eigen::PlainObjectBase<Out>, Out>::value &&
                  Out::SizeAtCompileTime == Eigen::Dynamic) {
        return Out::MaxSizeAtCompileTime == Eigen::Dynamic ? -1 : Out::MaxSizeAtCompileTime;
    } else {
        return out.size();
    }
}

// x_new can hold n entries when it is a resizable plain vector whose
// capacity allows n, or has n entries already.
template <typename DerivedOut>
bool can_hold(const Eigen::MatrixBase<DerivedOut>& out, Eigen::Index n)
{
    using Out = std::decay_t<DerivedOut>;
    const Eigen::Index room = detail::capacity(out);
    if constexpr (std::is_base_of<Eigen::PlainObjectBase<Out>, Out>::value &&
                  Out::SizeAtCompileTime == Eigen::Dynamic) {
        return room < 0 || n <= room;
    } else {
        return room == n;
    }
}

template <typename DerivedB, typename DerivedX, typename DerivedOut>
void check_step_arguments(const char* routine, const Eigen::MatrixBase<DerivedB>& b,
                          const Eigen::MatrixBase<DerivedX>& x,
                          const Eigen::MatrixBase<DerivedOut>& x_new)
{
    if (x.size() != b.size()) {
        detail::refuse_sizes(routine, "x", "has", x.size(), "b", b.size());
    }
    if (!detail::can_hold(x_new, b.size())) {
        detail::refuse_sizes(routine, "x_new", "has room for", detail::capacity(x_new), "b",
                             b.size());
    }
}

// `name` is how the message calls M: "A(x)", or "J(x)" for a Jacobian;
// `sized_by` the vector whose n entries it must match, b or x.
template <typename Matrix>
void check_matrix(const char* routine, const Matrix& M, Eigen::Index n, const char* name = "A(x)",
                  const char* sized_by = "b")
{
    if (M.rows() != n || M.cols() != n) {
        detail::refuse_shape(routine, name, M.rows(), M.cols(), sized_by, n);
    }
}

inline void check_tolerances(const char* routine, double atol, double rtol)
{
    if (!(atol >= 0) || !(rtol >= 0)) {
        auto what = detail::message_stream();
        what << "atol = " << atol << " and rtol = " << rtol << " must both be >= 0 and not NaN";
        refuse(routine, what.str());
    }
}

inline void check_residual_tolerance(const char* routine, double residual_tolerance)
{
    if (!(residual_tolerance >= 0)) {
        refuse_value(routine, "residual_tolerance", residual_tolerance, "must be >= 0 and not NaN");
    }
}

// Which method a solve runs: only the fixed point takes Anderson's mixing
// and the relaxation.
enum class Iteration { fixed_point, newton };

inline void check_anderson_depth(const char* routine, int depth, Iteration iteration)
{
    if (depth < 0) {
        refuse_value(routine, "anderson_depth", depth, "must be >= 0");
    }
    if (depth > 0 && iteration != Iteration::fixed_point) {
        refuse_value(routine, "anderson_depth", depth,
                     "must be 0: only fixed_point_solve takes Anderson acceleration");
    }
}

template <typename T>
struct is_std_function : std::false_type {
};
template <typename Signature>
struct is_std_function<std::function<Signature>> : std::true_type {
};

// A null function pointer or an empty std::function would be called at the
// first step; other observers are objects that cannot be null.
template <typename OnStep>
void check_observer(const char* routine, const OnStep& on_step)
{
    if constexpr (std::is_pointer<OnStep>::value || is_std_function<OnStep>::value) {
        if (!on_step) {
            refuse(routine, "the observer is a null function pointer or an empty std::function");
        }
    } else {
        static_cast<void>(on_step);
        static_cast<void>(routine);
    }
}

template <typename DerivedB, typename DerivedX0>
void check_start(const char* routine, const Eigen::MatrixBase<DerivedB>& b,
                 const Eigen::MatrixBase<DerivedX0>& x0)
{
    if (x0.size() != b.size()) {
        detail::refuse_sizes(routine, "x0", "has", x0.size(), "b", b.size());
    }
}

}  // namespace detail
}  // namespace nonlinear_iterations
