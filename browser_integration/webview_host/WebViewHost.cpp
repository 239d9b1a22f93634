// The web view helper of the plug-in: a WebKitWebView in a GtkPlug, which the
// plug-in embeds. It talks to the plug-in over the stream socket on fd 3 (frames
// of HostProtocol.h) and leaves as soon as that socket closes.
//
//   halvora-webview-host --data-dir <folder> --cache-dir <folder>

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "HostProtocol.h"

namespace Proto = corvane::BrowserIntegration::HostProtocol;

namespace
{
constexpr int channelFd = 3;
// The same name is spelled out in bridgeScript (handlers.halvora) and in the signal detail
// connected in main; all three must change together, or page messages stop arriving.
constexpr const char* handlerName = "halvora";

// One way for the page to post on every platform: window.chrome.webview.postMessage.
constexpr const char* bridgeScript = R"JS(
(function () {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var handler = handlers && handlers.halvora;
    if (! handler) return;
    var chrome = window.chrome = window.chrome || {};
    var webview = chrome.webview = chrome.webview || {};
    webview.postMessage = function (message) { handler.postMessage (message); };
})();
)JS";

WebKitWebView* view = nullptr;
// Navigations waiting for the plug-in's answer, by the id sent with them. Each entry owns one
// reference, taken in onDecidePolicy and dropped in runCommand. All access is on the GTK main
// loop's thread, so there is no lock.
std::map<std::string, WebKitPolicyDecision*> pendingDecisions;
// Only counts up, so a late or repeated answer cannot hit a newer navigation.
std::uint64_t nextDecisionId = 1;
// Outlives the single callback, because a stream socket keeps no frame boundaries and one read may
// end inside a frame.
Proto::FrameReader input;

// Code 0 means the channel or the plug is gone, 1 that the input could not be handled as frames;
// main itself returns 2 when GTK cannot start.
[[noreturn]] void leave (int code)
{
    // No orderly GTK or WebKit shutdown: the plug-in is waiting for us to go, and
    // WebKit's own processes leave when their connection to us closes.
    _exit (code);
}

// Returns only once the whole frame is written, so frames never interleave; if the channel is lost
// it does not return at all.
void sendEvent (Proto::Event type, std::initializer_list<std::string> fields)
{
    std::string frame;
    Proto::appendFrame (frame, static_cast<std::uint8_t> (type), fields);

    std::size_t done = 0;
    // A stream socket may take only part: of a 10-byte frame with 6 bytes sent, the next round
    // sends 4 from offset 6.
    while (done < frame.size())
    {
        // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE and kill the process before leave
        // could set the exit code.
        const auto sent = send (channelFd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            leave (0);
        done += static_cast<std::size_t> (sent);
    }
}

// The address is null until something has been loaded, and a std::string must not be built from
// null.
std::string currentUri()
{
    const char* uri = webkit_web_view_get_uri (view);
    return uri != nullptr ? uri : "";
}

// Runs once per received frame. Unknown types and frames with too few fields are dropped without a
// reply.
void runCommand (const Proto::Frame& frame)
{
    switch (static_cast<Proto::Command> (frame.type))
    {
        case Proto::Command::goToUrl:
        {
            if (frame.fields.empty())
                return;

            const auto& url = frame.fields[0];

            // The prefix "javascript:" is 11 characters long, so "javascript:f(%221%22)" leaves
            // f(%221%22), which decodes to f("1").
            if (Proto::isJavascriptUrl (url))
            {
                // Decoded once, as a browser decodes a "javascript:" URL, and run in
                // the page shown; unlike a navigation this never replaces the page.
                const auto script = Proto::percentDecode (url.substr (11));
                // The length is passed along, so the script needs no terminator. With no callback,
                // its result and any exception are discarded.
                webkit_web_view_evaluate_javascript (view, script.data(), static_cast<gssize> (script.size()),
                                                     nullptr, nullptr, nullptr, nullptr, nullptr);
            }
            else
            {
                // This load also raises decide-policy, so even an address the plug-in sent comes
                // back to it as a navigation event to answer.
                webkit_web_view_load_uri (view, url.c_str());
            }
            break;
        }

        case Proto::Command::policyAnswer:
        {
            if (frame.fields.size() < 2)
                return;

            // An unknown id, or one already answered, is ignored: the first answer removes the
            // entry.
            const auto found = pendingDecisions.find (frame.fields[0]);
            if (found == pendingDecisions.end())
                return;

            // Only the exact text "1" allows the navigation; "0", "true" or an empty field all
            // cancel it.
            if (frame.fields[1] == "1")
                webkit_policy_decision_use (found->second);
            else
                webkit_policy_decision_ignore (found->second);

            // Dropped after the answer, since this reference may be the last one keeping the
            // decision alive.
            g_object_unref (found->second);
            pendingDecisions.erase (found);
            break;
        }
    }
}

gboolean onChannelReadable (gint fd, GIOCondition, gpointer)
{
    if (! input.receiveAvailable (fd))
        leave (0); // the plug-in closed the channel (or it broke)

    if (! input.forEachFrame (runCommand))
        leave (1);

    return G_SOURCE_CONTINUE;
}

// TRUE tells WebKit that the decision is made here, now or later; FALSE leaves it to WebKit's
// default.
gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    switch (type)
    {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        {
            auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
            const char* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));

            // Answered later by the plug-in; neither side waits for the other.
            const auto id = std::to_string (nextDecisionId++);
            // The extra reference keeps the decision valid after this handler returns, until
            // policyAnswer arrives.
            pendingDecisions[id] = WEBKIT_POLICY_DECISION (g_object_ref (decision));
            sendEvent (Proto::Event::navigation, { id, uri != nullptr ? uri : "", currentUri() });
            return TRUE;
        }

        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        {
            auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
            const char* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));
            sendEvent (Proto::Event::newWindow, { uri != nullptr ? uri : "" });
            // Refused at once, so no window opens and no id is needed; the plug-in is merely told
            // the address.
            webkit_policy_decision_ignore (decision);
            return TRUE;
        }

        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        default:
            return FALSE;
    }
}

// Redirects and commits are not reported. WebKit also emits the finished state after a failed
// load, so loadFailed is followed by loadFinished.
void onLoadChanged (WebKitWebView*, WebKitLoadEvent event, gpointer)
{
    if (event == WEBKIT_LOAD_STARTED)
        sendEvent (Proto::Event::loadStarted, { currentUri() });
    else if (event == WEBKIT_LOAD_FINISHED)
        sendEvent (Proto::Event::loadFinished, { currentUri() });
}

gboolean onLoadFailed (WebKitWebView*, WebKitLoadEvent, gchar* failingUri, GError* error, gpointer)
{
    // A navigation the plug-in cancelled is no load error.
    if (g_error_matches (error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
        || g_error_matches (error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;

    sendEvent (Proto::Event::loadFailed, { failingUri != nullptr ? failingUri : "",
                                           error != nullptr ? error->message : "" });
    return FALSE;
}

void onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    JSCValue* value = webkit_javascript_result_get_js_value (result);
    // The message travels as JSON, so a posted string hi arrives with its quotes, as "hi". The
    // text is ours to free, while value belongs to result.
    gchar* json = jsc_value_to_json (value, 0);

    if (json != nullptr)
    {
        sendEvent (Proto::Event::webMessage, { json, currentUri() });
        g_free (json);
    }
}

void onClose (WebKitWebView*, gpointer)
{
    sendEvent (Proto::Event::closeRequest, {});
}

void onPlugDestroyed (GtkWidget*, gpointer)
{
    leave (0);
}

std::string argument (int argc, char** argv, const char* name)
{
    // Stopping one short of the end means a name without a value after it counts as absent. The
    // first match wins.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp (argv[i], name) == 0)
            return argv[i + 1];
    return {};
}
}

int main (int argc, char** argv)
{
    const auto dataDir = argument (argc, argv, "--data-dir");
    const auto cacheDir = argument (argc, argv, "--cache-dir");

    // GtkPlug is X11 only, and so is the plug-in's window.
    gdk_set_allowed_backends ("x11");

    if (! gtk_init_check (&argc, &argv))
        return 2;

    // A null folder, given when the option is missing or empty, makes WebKit use its default
    // location.
    auto* dataManager = webkit_website_data_manager_new (
        "base-data-directory", dataDir.empty() ? nullptr : dataDir.c_str(),
        "base-cache-directory", cacheDir.empty() ? nullptr : cacheDir.c_str(),
        nullptr);
    auto* context = webkit_web_context_new_with_website_data_manager (dataManager);

    auto* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler (content, handlerName);
    g_signal_connect (content, "script-message-received::halvora", G_CALLBACK (onScriptMessage), nullptr);

    // Injected before the page's own scripts run, so they find postMessage in place; embedded
    // frames do not get it.
    auto* script = webkit_user_script_new (bridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script (content, script);
    webkit_user_script_unref (script);

    // Software drawing: no GPU process or compositor thread to keep awake.
    auto* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    view = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW,
                                          "web-context", context,
                                          "user-content-manager", content,
                                          "settings", settings,
                                          nullptr));

    g_signal_connect (view, "decide-policy", G_CALLBACK (onDecidePolicy), nullptr);
    g_signal_connect (view, "load-changed", G_CALLBACK (onLoadChanged), nullptr);
    g_signal_connect (view, "load-failed", G_CALLBACK (onLoadFailed), nullptr);
    g_signal_connect (view, "close", G_CALLBACK (onClose), nullptr);

    // Id 0 creates the plug without a socket; the plug-in embeds it later by the window id sent
    // below, as decimal text.
    auto* plug = gtk_plug_new (0);
    gtk_container_add (GTK_CONTAINER (plug), GTK_WIDGET (view));
    g_signal_connect (plug, "destroy", G_CALLBACK (onPlugDestroyed), nullptr);
    gtk_widget_show_all (plug);

    sendEvent (Proto::Event::plugWindow, { std::to_string (static_cast<unsigned long> (gtk_plug_get_id (GTK_PLUG (plug)))) });

    // Hang-up and error are watched too, so a close is noticed without data. Commands are read
    // only inside gtk_main, after the view is ready and plugWindow has been sent.
    g_unix_fd_add (channelFd, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR), onChannelReadable, nullptr);

    gtk_main();
    leave (0);
}
