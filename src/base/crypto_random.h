// Secure random numbers from the operating system (getrandom).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrel {

// Fills `buf` with secure random bytes; aborts only if the kernel cannot
// give any (never on a working system).
void RandomBytes(void* buf, size_t n);
uint32_t RandomUint32();
uint64_t RandomUint64();
// 2*n lowercase hex digits from n random bytes.
std::string RandomHex(size_t n);

}  // namespace tavrel
