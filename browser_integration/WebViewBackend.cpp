/*
 * Picks the web view back-end for components made without one: the installed factory's result,
 * otherwise a new LinuxWebViewBackend.
 */
#include "WebViewBackend.h"

#include "LinuxWebViewBackend.h"

namespace corvane::BrowserIntegration
{
namespace
{
std::function<std::unique_ptr<WebViewBackend>()>& defaultFactory()
{
    static std::function<std::unique_ptr<WebViewBackend>()> factory;
    return factory;
}
}

std::unique_ptr<WebViewBackend> WebViewBackend::createDefault()
{
    // An empty function tests false, so control falls through to the real back-end.
    if (auto& factory = defaultFactory())
        return factory();

    return std::make_unique<LinuxWebViewBackend>();
}

void WebViewBackend::setDefaultFactory (std::function<std::unique_ptr<WebViewBackend>()> factory)
{
    defaultFactory() = std::move (factory);
}
}
