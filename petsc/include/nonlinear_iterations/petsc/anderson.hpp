// SPDX-License-Identifier: MIT
// Anderson mixing of the fixed-point iteration x <- G(x) over PETSc
// vectors, by the serial library's rule (detail::AndersonMixer): type II,
// mixing 1, with f_k = G(x_k) - x_k and the last m differences dF_j, dG_j,
//   gamma = argmin ||f_k - dF gamma||_2,   x_{k+1} = G(x_k) - dG gamma;
// the history cleared where ||f_k|| > ||f_{k-1}|| or a difference is not
// finite, the columns scaled to unit norm, a column within sqrt(eps) of the
// span of those pivoted before it given coefficient 0, and a mixed iterate
// that is not finite replaced by G(x_k).
//
// Written over Vec operations rather than SNESANDERSON: SNES's Anderson
// tests the mixed update and restarts by rules of its own, where the
// library tests the plain step's update and clears as above. The reductions
// give every rank the same scalars (as the stop tests assume), so the small
// least-squares problem, solved on every rank, is the same on every rank.
#pragma once

#include <petscvec.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace nonlinear_iterations {
namespace petsc {
namespace detail {

class AndersonMixer {
public:
    // At step i the history holds at most i columns: a solve of max_itr
    // steps needs at most max_itr - 1 of the m.
    AndersonMixer(int depth, int max_itr)
        : capacity_(std::min(depth, max_itr > 1 ? max_itr - 1 : 0))
    {
    }
    ~AndersonMixer()
    {
        for (std::vector<Vec>* list : {&dF_, &dG_, &spare_, &work_}) {
            for (Vec& v : *list) {
                VecDestroy(&v);
            }
        }
        VecDestroy(&f_);
        VecDestroy(&f_prev_);
        VecDestroy(&g_prev_);
    }
    AndersonMixer(const AndersonMixer&) = delete;
    AndersonMixer& operator=(const AndersonMixer&) = delete;

    static double drop_threshold() { return std::sqrt(Eigen::NumTraits<double>::epsilon()); }
    // As the serial mixer: the Gram matrix's pivoted LDL^T decides where its
    // least pivot is >= 2^-40, corrected from the columns' residual below
    // 2^-12; elsewhere the pivoted QR of the columns.
    static double gram_floor() { return std::ldexp(1.0, -40); }
    static double refine_below() { return std::ldexp(1.0, -12); }

    // x = x_k, finite; g holds G(x_k), finite, and receives x_{k+1}.
    // Collective.
    PetscErrorCode mix(Vec x, Vec g)
    {
        if (capacity_ == 0) {
            return 0;
        }
        if (!f_) {
            PetscCall(VecDuplicate(g, &f_));
            PetscCall(VecDuplicate(g, &f_prev_));
            PetscCall(VecDuplicate(g, &g_prev_));
        }
        PetscCall(VecWAXPY(f_, -1.0, x, g));
        if (first_) {
            first_ = false;
            PetscCall(VecNorm(f_, NORM_2, &previous_norm_));
            return take_as_previous(g);
        }
        // ||f||, ||dF|| and whether dG is finite, in one reduction.
        Vec df = nullptr, dg = nullptr;
        PetscCall(take_spare(g, df));
        PetscCall(take_spare(g, dg));
        PetscCall(VecWAXPY(df, -1.0, f_prev_, f_));
        PetscCall(VecWAXPY(dg, -1.0, g_prev_, g));
        PetscReal f_norm = 0, norm = 0, dg_max = 0;
        PetscCall(VecNormBegin(f_, NORM_2, &f_norm));
        PetscCall(VecNormBegin(df, NORM_2, &norm));
        PetscCall(VecNormBegin(dg, NORM_INFINITY, &dg_max));
        PetscCall(VecNormEnd(f_, NORM_2, &f_norm));
        PetscCall(VecNormEnd(df, NORM_2, &norm));
        PetscCall(VecNormEnd(dg, NORM_INFINITY, &dg_max));
        const double limit = previous_norm_;
        previous_norm_ = f_norm;
        const Eigen::Index k = static_cast<Eigen::Index>(dF_.size());
        if (f_norm > limit || !std::isfinite(norm) || !std::isfinite(dg_max)) {
            clear();
            spare_.push_back(df);
            spare_.push_back(dg);
        } else if (norm != 0) {
            // The oldest column leaves when a new one comes into a full history.
            const Eigen::Index drop = k == capacity_ ? 1 : 0;
            const Eigen::Index stay = k - drop;
            Eigen::VectorXd cross = Eigen::VectorXd::Zero(stay);
            if (stay > 0) {
                PetscCall(
                    VecMDot(df, static_cast<PetscInt>(stay), dF_.data() + drop, cross.data()));
            }
            Eigen::MatrixXd gram(stay + 1, stay + 1);
            gram.topLeftCorner(stay, stay) = gram_.bottomRightCorner(stay, stay);
            gram.col(stay).head(stay) = cross;
            gram.row(stay).head(stay) = cross.transpose();
            gram(stay, stay) = norm * norm;
            gram_ = gram;
            Eigen::VectorXd norms(stay + 1);
            norms.head(stay) = norm_.tail(stay);
            norms(stay) = norm;
            norm_ = norms;
            if (drop == 1) {
                spare_.push_back(dF_.front());
                spare_.push_back(dG_.front());
                dF_.erase(dF_.begin());
                dG_.erase(dG_.begin());
            }
            dF_.push_back(df);
            dG_.push_back(dg);
        } else {
            // A zero difference is not stored; every column stays.
            spare_.push_back(df);
            spare_.push_back(dg);
        }
        PetscCall(take_as_previous(g));
        if (dF_.empty()) {
            return 0;
        }
        Eigen::VectorXd weights;
        PetscCall(coefficients(weights));
        weights = -weights;
        PetscCall(VecMAXPY(g, static_cast<PetscInt>(weights.size()), weights.data(), dG_.data()));
        PetscReal largest = 0;
        PetscCall(VecNorm(g, NORM_INFINITY, &largest));
        if (!std::isfinite(largest)) {
            PetscCall(VecCopy(g_prev_, g));
            clear();
        }
        return 0;
    }

private:
    PetscErrorCode take_spare(Vec like, Vec& v)
    {
        if (spare_.empty()) {
            PetscCall(VecDuplicate(like, &v));
        } else {
            v = spare_.back();
            spare_.pop_back();
        }
        return 0;
    }

    PetscErrorCode take_as_previous(Vec g)
    {
        PetscCall(VecCopy(f_, f_prev_));
        PetscCall(VecCopy(g, g_prev_));
        return 0;
    }

    void clear()
    {
        spare_.insert(spare_.end(), dF_.begin(), dF_.end());
        spare_.insert(spare_.end(), dG_.begin(), dG_.end());
        dF_.clear();
        dG_.clear();
    }

    // The weights gamma_j / ||dF_j|| of the unscaled dG columns, oldest
    // first, gamma = argmin ||f - dF gamma|| over the scaled columns.
    PetscErrorCode coefficients(Eigen::VectorXd& weights)
    {
        const Eigen::Index k = static_cast<Eigen::Index>(dF_.size());
        const PetscInt nk = static_cast<PetscInt>(k);
        Eigen::VectorXd h(k);
        PetscCall(VecMDot(f_, nk, dF_.data(), h.data()));
        const Eigen::MatrixXd gram =
            norm_.asDiagonal().inverse() * gram_ * norm_.asDiagonal().inverse();
        const Eigen::VectorXd rhs = h.cwiseQuotient(norm_);
        Eigen::VectorXd gamma;
        bool solved = false;
        if (gram.allFinite() && rhs.allFinite()) {
            const Eigen::LDLT<Eigen::MatrixXd> ldlt(gram);
            const double least = ldlt.info() == Eigen::Success ? ldlt.vectorD().minCoeff() : 0;
            if (least >= gram_floor()) {
                gamma = ldlt.solve(rhs);
                solved = gamma.allFinite();
                for (int pass = 0; solved && least < refine_below() && pass < 4; ++pass) {
                    Eigen::VectorXd products;
                    PetscCall(residual_products(gamma, products));
                    const Eigen::VectorXd correction = ldlt.solve(products);
                    gamma += correction;
                    solved = gamma.allFinite();
                    if (correction.cwiseAbs().maxCoeff() <= 0x1p-30 * gamma.cwiseAbs().maxCoeff()) {
                        break;
                    }
                }
            }
        }
        if (!solved) {
            PetscCall(qr_coefficients(gamma));
        }
        weights = gamma.cwiseQuotient(norm_);
        return 0;
    }

    PetscErrorCode ensure_work(std::size_t count)
    {
        while (work_.size() < count) {
            Vec v = nullptr;
            PetscCall(VecDuplicate(f_, &v));
            work_.push_back(v);
        }
        return 0;
    }

    // dF_s^T (f - dF_s gamma), dF_s the scaled columns.
    PetscErrorCode residual_products(const Eigen::VectorXd& gamma, Eigen::VectorXd& products)
    {
        const PetscInt nk = static_cast<PetscInt>(dF_.size());
        PetscCall(ensure_work(1));
        Vec r = work_[0];
        Eigen::VectorXd minus_w = -gamma.cwiseQuotient(norm_);
        PetscCall(VecCopy(f_, r));
        PetscCall(VecMAXPY(r, nk, minus_w.data(), dF_.data()));
        products.resize(nk);
        PetscCall(VecMDot(r, nk, dF_.data(), products.data()));
        products = products.cwiseQuotient(norm_);
        return 0;
    }

    // gamma by modified Gram-Schmidt, twice, with column pivoting on the
    // largest remaining norm: the basic solution on the columns it keeps
    // (orthogonal part above drop_threshold of the first pivot's), 0 for
    // the others. Only where the columns are nearly dependent.
    PetscErrorCode qr_coefficients(Eigen::VectorXd& gamma)
    {
        const Eigen::Index k = static_cast<Eigen::Index>(dF_.size());
        PetscCall(ensure_work(static_cast<std::size_t>(k)));
        std::vector<Vec> q(work_.begin(), work_.begin() + k);
        for (Eigen::Index a = 0; a < k; ++a) {
            PetscCall(VecCopy(dF_[std::size_t(a)], q[std::size_t(a)]));
            PetscCall(VecScale(q[std::size_t(a)], 1.0 / norm_(a)));
        }
        std::vector<Eigen::Index> order(static_cast<std::size_t>(k));
        for (Eigen::Index a = 0; a < k; ++a) {
            order[std::size_t(a)] = a;
        }
        Eigen::MatrixXd R = Eigen::MatrixXd::Zero(k, k);  // in pivoted order
        Eigen::Index rank = 0;
        double first_pivot = 0;
        for (Eigen::Index j = 0; j < k; ++j) {
            Eigen::Index best = j;
            double best_norm = -1;
            for (Eigen::Index a = j; a < k; ++a) {
                PetscReal v = 0;
                PetscCall(VecNorm(q[std::size_t(a)], NORM_2, &v));
                if (v > best_norm) {
                    best_norm = v;
                    best = a;
                }
            }
            if (j == 0) {
                first_pivot = best_norm;
            }
            if (!(best_norm > drop_threshold() * first_pivot)) {
                break;
            }
            std::swap(q[std::size_t(j)], q[std::size_t(best)]);
            std::swap(order[std::size_t(j)], order[std::size_t(best)]);
            R.col(j).swap(R.col(best));
            R(j, j) = best_norm;
            PetscCall(VecScale(q[std::size_t(j)], 1.0 / best_norm));
            for (Eigen::Index a = j + 1; a < k; ++a) {
                for (int pass = 0; pass < 2; ++pass) {
                    PetscScalar c = 0;
                    PetscCall(VecDot(q[std::size_t(a)], q[std::size_t(j)], &c));
                    PetscCall(VecAXPY(q[std::size_t(a)], -c, q[std::size_t(j)]));
                    R(j, a) += c;
                }
            }
            rank = j + 1;
        }
        gamma = Eigen::VectorXd::Zero(k);
        if (rank > 0) {
            Eigen::VectorXd qtf(rank);
            PetscCall(VecMDot(f_, static_cast<PetscInt>(rank), q.data(), qtf.data()));
            const Eigen::VectorXd pivoted =
                R.topLeftCorner(rank, rank).triangularView<Eigen::Upper>().solve(qtf);
            for (Eigen::Index j = 0; j < rank; ++j) {
                gamma(order[std::size_t(j)]) = pivoted(j);
            }
        }
        return 0;
    }

    int capacity_;
    bool first_ = true;
    PetscReal previous_norm_ = 0;
    Vec f_ = nullptr;       // f_k
    Vec f_prev_ = nullptr;  // f and G(x) of the last step
    Vec g_prev_ = nullptr;
    std::vector<Vec> dF_, dG_;  // the history's columns, oldest first
    std::vector<Vec> spare_;    // vectors free for the next columns
    std::vector<Vec> work_;     // the QR's and the correction's
    Eigen::MatrixXd gram_;      // dF_a . dF_b, unscaled
    Eigen::VectorXd norm_;      // ||dF_a||
};

}  // namespace detail
}  // namespace petsc
}  // namespace nonlinear_iterations
