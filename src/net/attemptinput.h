#pragma once

#include <cstddef>
#include <string_view>

#include "net/clock.h"
#include "net/runner.h"

namespace vellix {

struct Attempt;
struct Transfer;

// Only a bound against a server that sends header lines without end: real answers
// carry a few kilobytes, and what the bound holds in memory (10 MiB, counted across
// redirects' and 1xx answers' lines) is small beside the pages a run keeps in flight.
constexpr std::size_t kMaxHeaderBytes = 10485760;

// What comes in for a running attempt (see AttemptEvents), taken into its Attempt. Each
// returns false, with the attempt's abort fields set, when the attempt must end: a limit
// crossed, a body that cannot be decoded, a page file that cannot be written, or a
// request held back from a busy connection.

// The attempt starts at `now`: the clocks of its silence and round trip run from there
// until its request goes out.
void inputStarts(Attempt& a, Clock::time_point now);
// Its request is about to go out on `on`, at `now`.
bool requestGoesOut(Transfer& t, const SentOn& on, Clock::time_point now);
// One header line as it came at `now`, its line end included.
bool takeHeaderLine(Transfer& t, std::string_view line, Clock::time_point now);
// Body bytes as they came at `now`, before any decoding.
bool takeBodyBytes(Transfer& t, std::string_view bytes, Clock::time_point now);

// After an attempt ended as its transport saw it whole: marks it cut when its body came
// encoded and the encoded stream never reached its end (see BodyDecoder).
void checkWholeBody(Transfer& t, bool endedWhole);

}  // namespace vellix
