// Properties of the line reader and the parameter splitter that must hold for any
// input, checked against plain reference versions. Shared by the libFuzzer harness
// and the randomised unit test. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnby::fuzz {

// Input layout: byte 0 picks the line limit, byte 1 how the rest is cut into
// received chunks, the rest is the byte stream a client sends.
// Returns "" when every property holds, else a description of the first that fails.
std::string CheckCommandLineProperties(std::string_view data);

}  // namespace tarnby::fuzz
