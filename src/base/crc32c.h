// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of the
// on-disk tables and logs.
//
// Crc32c uses the SSE4.2 crc32 instruction when the processor has it (checked
// once at run time) and a slicing-by-8 table otherwise; both give the same
// values. Long buffers run three independent instruction streams and join
// them, since the instruction's latency is three times its throughput.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brindlow {

// The checksum of data[0, size).
uint32_t Crc32c(const void* data, size_t size);
inline uint32_t Crc32c(std::string_view data) { return Crc32c(data.data(), data.size()); }

// Continues a checksum: Crc32cExtend(Crc32c(a), b) == Crc32c(a + b).
uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t size);

// The two paths, for tests and benchmarks. The hardware one may be called
// only when Crc32cHardwareAvailable() is true.
bool Crc32cHardwareAvailable();
uint32_t Crc32cExtendHardware(uint32_t crc, const void* data, size_t size);
uint32_t Crc32cExtendTable(uint32_t crc, const void* data, size_t size);

}  // namespace brindlow
