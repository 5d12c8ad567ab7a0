// Socket helpers for the messaging transport.
//
// GetEphemeralPort asks the system for a TCP port that is free on 127.0.0.1
// at that moment (bind to port 0, read the port back, close). Nothing
// reserves the port afterwards: the caller binds it later, and two calls may
// return the same port. Failures give false, 0 and one error record.
//
// HexDump renders bytes as " xx" each (lowercase), then "\n\t", then one
// character per byte: itself when printable (space to '~'), else '.'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

bool GetEphemeralPort(uint32_t* port);

std::string HexDump(const void* data, std::size_t length);

}  // namespace qv
