#pragma once
// Early return of an error value, the one way the tree propagates an
// std::expected: each form evaluates `expr` once and, on an error, returns
// it (converted by `convert` where given) from the enclosing function.
//
//   ZEL_TRY(target, expr)         assigns the value to an existing `target`
//   ZEL_TRY_VOID(expr)            for an expected<void, E>
//   ZEL_TRY_AS(var, expr, convert)  declares `auto var` from the value
//   ZEL_CHECK_AS(expr, convert)   for an expected<void, E>, error converted

#include <expected>
#include <utility>

#define ZEL_TRY(target, expr)                                      \
    do {                                                           \
        auto zel_try_r_ = (expr);                                  \
        if (!zel_try_r_)                                           \
            return std::unexpected(std::move(zel_try_r_).error()); \
        target = std::move(*zel_try_r_);                           \
    } while (false)

#define ZEL_TRY_VOID(expr)                                         \
    do {                                                           \
        auto zel_try_r_ = (expr);                                  \
        if (!zel_try_r_)                                           \
            return std::unexpected(std::move(zel_try_r_).error()); \
    } while (false)

#define ZEL_TRY_AS(var, expr, convert)                         \
    auto var##_result = (expr);                                \
    if (!var##_result)                                         \
        return std::unexpected(convert(var##_result.error())); \
    auto var = std::move(*var##_result)

#define ZEL_CHECK_AS(expr, convert)                                \
    do {                                                           \
        auto zel_check_r_ = (expr);                                \
        if (!zel_check_r_)                                         \
            return std::unexpected(convert(zel_check_r_.error())); \
    } while (false)
