#pragma once
// Window icons sharp for each display scale: the icon image is chosen by the
// window's scale factor and set again only when the needed size changes.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/app.h"
#include "framework/desktop/desktop_host.h"

namespace qm::shell {

// round(scale x 24), halves away from zero, clamped to 0..4294967295.
uint32_t icon_target_size(double scale_factor);
// The size of the smallest icon image at least `target` pixels wide (256 beyond).
uint32_t icon_image_size(uint32_t target);

Result<fw::RgbaImage> decode_png(std::string_view png);

// Sets the window's icon for its current scale factor unless that size is set
// already. Nothing on a host without windows of its own.
void apply_window_icon(const fw::App& app, const std::string& label);
void forget_window_icon(const std::string& label);

}  // namespace qm::shell
