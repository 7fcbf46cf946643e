// SPDX-License-Identifier: MIT
// PETSc's errors kept quiet and turned into exceptions, and the refusals,
// the same on every rank.
#pragma once

#include <petscsnes.h>

#include <stdexcept>
#include <string>

namespace nonlinear_iterations {
namespace petsc {
namespace detail {

[[noreturn]] inline void refuse(const char* routine, const std::string& what)
{
    throw std::invalid_argument(std::string("nonlinear_iterations::petsc::") + routine + ": " +
                                what);
}

// PETSc's errors, recorded instead of printed: the first message of each
// error, and how many errors began while the handler was pushed.
struct ErrorLog {
    int count = 0;
    std::string first;
};

inline PetscErrorCode quiet_handler(MPI_Comm, int, const char* function, const char*,
                                    PetscErrorCode code, PetscErrorType type, const char* message,
                                    void* context)
{
    auto* log = static_cast<ErrorLog*>(context);
    if (type == PETSC_ERROR_INITIAL) {
        ++log->count;
        if (log->first.empty()) {
            try {
                log->first = std::string(function ? function : "?") + ": " +
                             (message ? message : "error " + std::to_string(code));
            } catch (...) {
                // The count still tells that an error happened.
            }
        }
    }
    return code;
}

// Keeps PETSc quiet for as long as it lives: every error that PETSc raises
// comes back as a code, and its message goes to the log.
class QuietErrors {
public:
    QuietErrors()
    {
        if (PetscPushErrorHandler(quiet_handler, &log_) != 0) {
            throw std::runtime_error("nonlinear_iterations::petsc: PetscPushErrorHandler failed");
        }
    }
    ~QuietErrors() { PetscPopErrorHandler(); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;
    ErrorLog& log() { return log_; }

private:
    ErrorLog log_;
};

// Turns a failed PETSc call of the solve's own into an exception.
inline void check(PetscErrorCode code, const ErrorLog& log, const char* routine, const char* call)
{
    if (code != 0) {
        throw std::runtime_error(std::string("nonlinear_iterations::petsc::") + routine + ": " +
                                 call +
                                 " failed: " + (log.first.empty() ? "PETSc error" : log.first));
    }
}

// The largest of `flag` over the ranks of comm, so that every rank takes
// the same branch.
inline int max_over_ranks(MPI_Comm comm, int flag)
{
    int all = flag;
    MPI_Allreduce(&flag, &all, 1, MPI_INT, MPI_MAX, comm);
    return all;
}

// What a refused or failed callback hands back to the solve, the same on
// every rank: 1 a refusal (std::invalid_argument), 2 another exception.
enum Failure : int { none = 0, refused = 1, thrown = 2 };

}  // namespace detail
}  // namespace petsc
}  // namespace nonlinear_iterations
