// The one error the image builder reports: a message naming what is wrong, printed before it stops.
#pragma once

#include <stdexcept>
#include <string>

namespace image_builder {

struct image_error : std::runtime_error {
    explicit image_error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace image_builder
