#pragma once
// The "dialog" plug-in: native message, open and save dialogs.
//   plugin:dialog|message {message, title?, kind? ("info" | "warning" | "error"),
//                          okLabel?, cancelLabel?}  -> true when OK was chosen
//   plugin:dialog|open    {title?, defaultPath?, directory?, multiple?,
//                          filters?: [{name, extensions: [..]}]}
//                         -> null when cancelled, else the path (a list with multiple)
//   plugin:dialog|save    {title?, defaultPath?, filters?} -> null or the path
// Without windows of its own (the headless host) a message becomes a line on
// standard error answered true, and the file dialogs answer null.
#include "framework/app.h"

namespace qm::fw {

Plugin dialog_plugin();

}  // namespace qm::fw
