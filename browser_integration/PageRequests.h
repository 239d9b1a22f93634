#pragma once

#include <cstddef>
#include <optional>

#include <juce_audio_processors/juce_audio_processors.h>

#include "ParameterManager.h"
#include "SystemBrowserLauncher.h"

// The work behind the page's requests, kept apart from the event hub and the
// web view so the request client only has to route "data" in and answers out.
// Every function runs on the message thread; each takes the request's "data".
namespace corvane::BrowserIntegration
{
// Answer texts the page matches on.
namespace Answers
{
inline constexpr const char* success = "success";
inline constexpr const char* failed = "failed";
inline constexpr const char* notAValidDirectory = "not a valid directory";
inline constexpr const char* browserOpened = "Opened system browser succesfully";
inline constexpr const char* browserFailed = "Failed to open system browser";
inline constexpr const char* modelPathSet = "set model_path parameter";
} // namespace Answers

// Far above any preset, well below what would stall the message thread.
inline constexpr std::size_t maxReadFileBytes = 16u * 1024u * 1024u;
inline constexpr std::size_t maxSavePayloadChars = 16u * 1024u * 1024u;

// The "uid" of a request as text: the name its answer goes out under ("" when absent).
juce::String requestUid (const juce::var& data);

// "directory" + "/" + "filename" resolved inside dataFolder, or nothing when it leads outside.
std::optional<juce::File> resolveRequestTarget (const juce::File& dataFolder,
                                                const juce::String& directory,
                                                const juce::String& filename);

// "readFileHandler": Base64 of the file's bytes; "" for anything that is not a readable
// regular file inside the data folder within maxReadFileBytes.
juce::String readFile (const juce::var& data, const juce::File& dataFolder);

// "saveFileHandler": "success" once the decoded bytes have replaced the target, "failed"
// otherwise (invalid Base64, oversized payload, folder as target, outside, write error).
juce::String saveFile (const juce::var& data, const juce::File& dataFolder);

// "deleteFileHandler": "success" when a file was deleted; folders are never deleted.
juce::String deleteFile (const juce::var& data, const juce::File& dataFolder);

// "fileListHandler": bare names of the files below "directory", depth first, joined with ",".
juce::String listFiles (const juce::var& data, const juce::File& dataFolder);

// "openBrowser": refuses URLs that fail isAcceptableBrowserUrl (BrowserUrl.h) without
// calling the launcher.
juce::String openBrowser (const juce::var& data, const BrowserLauncher& launcher);

// "setParameter": sets a host parameter's "PARAM" node to "value" unchanged, under
// hiddenParameterLock. A value that is not a finite number, a boolean or a text that reads
// wholly as a finite number is ignored. No answer.
void setParameter (const juce::var& data, ParameterManager& parameters);

// "setHiddenParameter": stores "value" as text on the first node with this "id" and moves
// the node last; a host parameter's node takes only text that reads wholly as a finite
// number. Takes clientLock, then hiddenParameterLock. No answer.
void setHiddenParameter (const juce::var& data, ParameterManager& parameters, juce::CriticalSection& clientLock);

// "model_path": stores "path", moves the node last and signals HOST_SETSTATE_REQUEST on the
// root. Returns the answer, or nothing (and changes nothing) when the tree has no
// "model_path" node. Takes clientLock, then hiddenParameterLock.
std::optional<juce::String> setModelPath (const juce::var& data,
                                          ParameterManager& parameters,
                                          juce::CriticalSection& clientLock);
} // namespace corvane::BrowserIntegration
