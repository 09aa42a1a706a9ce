#pragma once
// Apart from AudioDevice.h so that files including X11's headers (whose Status macro clashes
// with it) can call it.

namespace platform {

// Sets, once and only where the user has not, what SDL's audio drivers read from the
// environment. setenv races every getenv of other threads: a program that starts SDL's audio
// itself calls this first, while no other thread runs; SdlAudio's devices call it before their
// first use.
void PrepareSdlAudioEnvironment();

}  // namespace platform
