// SPDX-License-Identifier: Apache-2.0
// A local creator that calls a function object, so that a module needs no class per creator.
#pragma once

#include "xrw/factory/XRWCreatorCallable.h"
#include "xrw/factory/XRWLocalCreator.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <type_traits>
#include <utility>

namespace XRW {

// createLocal(provider) returns `function(provider)`. F is any callable (lambda, function
// pointer, std::function; move-only lambdas too) invocable with
// boost::intrusive_ptr<XRWAccessProviderPrototype> and returning something convertible to T. The
// creator owns the callable; the callable's code must stay loaded as long as the creator
// lives. Concurrent lookups call the callable concurrently.
template <class T, class F> class XRWLocalCreatorFunction final : public XRWLocalCreator<T> {
public:
    static_assert(std::is_invocable_r_v<T, F&, boost::intrusive_ptr<XRWAccessProviderPrototype>>,
                  "a local creator callable takes boost::intrusive_ptr<XRWAccessProviderPrototype> "
                  "and returns T");

    explicit XRWLocalCreatorFunction(F function)
        : m_function(std::move(function)) {}

    T createLocal(boost::intrusive_ptr<XRWAccessProviderPrototype> provider) override {
        return m_function(std::move(provider));
    }

private:
    F m_function;
};

// Whether F can serve as the callable of a local creator of T.
template <class T, class F>
inline constexpr bool isLocalCreatorCallable =
    std::is_invocable_r_v<T, std::decay_t<F>&, boost::intrusive_ptr<XRWAccessProviderPrototype>>;

// A new creator that calls `function`, or an empty reference when `function` is empty (a
// null function pointer, an empty std::function), which registration refuses.
template <class T, class F> boost::shared_ptr<XRWLocalCreator<T>> makeLocalCreator(F&& function) {
    using Callable = std::decay_t<F>;
    if (detail::isEmptyCallable<Callable>(function)) {
        return boost::shared_ptr<XRWLocalCreator<T>>();
    }
    return boost::make_shared<XRWLocalCreatorFunction<T, Callable>>(std::forward<F>(function));
}

} // namespace XRW
