#pragma once
// Process-wide set-up the program does once, right after logging and before anything else: the TLS
// library's default provider as the process default, and the open-file limit raised.

namespace corvane::boot {

void prepare_process();

}  // namespace corvane::boot
