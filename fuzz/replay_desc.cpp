// Saved depack inputs are image descriptions for the test image writer;
// the replay driver runs the image made from each.
#include <string>

#include "testimg.h"

std::string replay_description(const std::string& text) {
    return testimg::make_image(testimg::parse_description(text));
}
