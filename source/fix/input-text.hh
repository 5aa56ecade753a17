// The texts a user types into the editor's input dialogs: a node ("@" and
// its id) or a point ("(x,y,z)") to go to, and the bounds of the noise
// selection ("MAX_NUM_NODES MAX_LENGTH"). Numbers are read as the C
// library reads them in the "C" locale, whatever the process's locale is,
// so "12.5" is twelve and a half under de_DE too.
//
// Threads: any; no state. Errors: a text that does not match gives
// nullopt; nothing is read past the end of the view.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "corelib/model.hh"

namespace tulk::fix {

// "@" and decimal digits only (leading zeros allowed), at most 4294967295.
std::optional<node_id> parse_node_text(std::string_view text);

// "(" x "," y "," z ")" ending the text; each number as strtod reads it
// (leading white space, sign, exponent). Only finite numbers that fit the
// node coordinates' fixed point are taken.
std::optional<std::array<double, 3>> parse_point_text(std::string_view text);

// An unsigned count and a length as sscanf reads "%u %lf"; anything after
// them is ignored.
std::optional<std::pair<unsigned, double>> parse_noise_text(std::string_view text);

}  // namespace tulk::fix
