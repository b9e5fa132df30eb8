#pragma once
// How busy the machine's processors are, for work that may spin instead of
// sleeping only while that costs nobody else anything.

namespace platform {

// Whether fewer tasks are runnable now than there are processors, so that
// one more spinning thread takes no processor from other work. Sampled at
// most every few milliseconds, whoever asks; cheap to ask often.
bool processor_to_spare();

}  // namespace platform
