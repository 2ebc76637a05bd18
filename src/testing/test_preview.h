#pragma once
// The browser preview: a child web view over a rectangle of the page that
// invoked `test_preview`, driven by that one command. The host's registry of
// child web views, by label, is the only state. The preview shows only HTTP
// and HTTPS addresses without credentials, opens no windows, and its page
// cannot call the program's commands (the invoke guard refuses its label).
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/command.h"

namespace qm::testing {

enum class PreviewAction { Open, Navigate, Back, Forward, Reload, Layout, Close };

// "open" … "close", or the one-member object form {"open": null}.
Result<PreviewAction> read_preview_action(const fw::json& value);
// An object with exactly the members x, y, width, height (others ignored), or an array of four numbers.
Result<fw::ChildBounds> read_preview_bounds(const fw::json& value);

// All four finite, x and y at least 0, width and height above 0 and at most 16384.
bool valid_preview_bounds(const fw::ChildBounds& bounds);

// Scheme http or https, a host, no user name and no password.
bool is_allowed_preview_address(std::string_view url);
// The address rule of "open" and "navigate": the accepted address, or the sentence.
Result<std::string> check_preview_address(const std::optional<std::string>& url);

std::string preview_event_name(std::string_view canonical_id);

inline constexpr fw::Arg<std::string> kPreviewId{"previewId"};
inline constexpr fw::Arg<PreviewAction> kPreviewAction{"action", read_preview_action};
inline constexpr fw::Arg<std::optional<std::string>> kPreviewUrl{"url"};
inline constexpr fw::Arg<std::optional<fw::ChildBounds>> kPreviewBounds{"bounds", read_preview_bounds};
inline constexpr fw::Arg<std::optional<bool>> kPreviewVisible{"visible"};

Result<fw::json> test_preview(fw::CommandContext& ctx, const fw::Args& args);

}  // namespace qm::testing
