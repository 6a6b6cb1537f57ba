// Process-wide signal dispositions.
#pragma once

// Writing to a connection the peer has closed must fail with EPIPE rather than
// end the process. False when the disposition could not be changed.
bool ignoreBrokenPipeSignal();
