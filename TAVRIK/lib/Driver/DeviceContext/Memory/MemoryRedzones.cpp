//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryRedzones.cpp - Guard bands and poison -===//
//
// Opt-in checks of a free list ("debug.device_allocator"): a guard band of a
// fixed pattern before and after every block, verified at release (a damaged
// band prints where the block was allocated and ends the process), and a
// poison fill of every new block. Host memory is written and read in place;
// device memory through the list's context, synchronised before the address
// is returned or the check is made.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/Signals.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace Q::Driver {

namespace {
// Gives two digits even for small values (10 becomes "0a"), which keeps the dump's columns
// aligned.
std::string hexByte(uint8_t value) {
  const char digits[] = "0123456789abcdef";
  return {digits[value >> 4], digits[value & 15]};
}

/// Coloured where standard error is a terminal; the same text otherwise.
void setColour(llvm::raw_ostream &os, llvm::raw_ostream::Colors colour) {
  if (os.has_colors())
    os.changeColor(colour);
}
void resetColour(llvm::raw_ostream &os) {
  if (os.has_colors())
    os.resetColor();
}
} // namespace

// Does nothing on a list without a context, since device bands are written and read through it.
// Turn this on before the list hands out blocks: the band width shifts the address users get, and
// a block's start is found from it.
void MemoryManagerFreeList::enableRedzones(uint64_t size, uint8_t pattern) {
  if (!owningContext)
    return;
  uint64_t alignment = owner.alignment();
  // The width is a multiple of the alignment so that adding it to an aligned start gives an
  // aligned user address. With alignment 256, a size of 100 becomes 256; near the top of the range
  // the largest multiple is used instead of wrapping.
  uint64_t rounded = size % alignment == 0           ? size
                     : size > UINT64_MAX - alignment ? UINT64_MAX / alignment * alignment
                                                     : (size / alignment + 1) * alignment;
  if (rounded != size)
    log("memory_manager_redzone_size must be a multiple of " + llvm::Twine(alignment) + " rounding up to " +
        llvm::Twine(rounded));
  redzones = true;
  // The short path of allocate and free knows nothing of bands or poison, so it has to be closed
  // for this list.
  plainHits = false;
  redzoneSize = rounded;
  redzonePattern = pattern;
  log("redzone checks enabled");
}

void MemoryManagerFreeList::enablePoison(uint8_t pattern) {
  if (!owningContext)
    return;
  poison = true;
  plainHits = false;
  poisonPattern = pattern;
  log("poison fill enabled (pattern 0x" + hexByte(pattern) + ")");
}

// Lays the block out as band, user bytes, band, and returns the address of the user bytes. With
// start 0x1000, a band of 256 and a size of 100, the user address is 0x1100 and the second band
// starts at 0x1164, directly after the requested bytes rather than at the end of a rounded block.
// With poison alone the band width is 0 and the start itself is returned.
Result<uint64_t> MemoryManagerFreeList::prepareRedzones(uint64_t start, uint64_t size) {
  uint64_t rz = redzoneBytes();
  uint64_t user = start + rz;
  if (redzones)
    log("redzone(address " + hexAddress(user) + " ; size: " + llvm::Twine(rz) + " ; pattern: " +
        hexByte(redzonePattern) + " ; underflow: " + hexAddress(start) + " ; overflow: " + hexAddress(user + size));
  if (owner.isHost()) {
    if (redzones) {
      std::memset(reinterpret_cast<void *>(start), redzonePattern, rz);
      std::memset(reinterpret_cast<void *>(user + size), redzonePattern, rz);
    }
    // Poison covers just the requested bytes between the bands, so it cannot overwrite a pattern
    // that checkRedzones later compares.
    if (poison)
      std::memset(reinterpret_cast<void *>(user), poisonPattern, size);
  } else {
    // Both enable functions refuse a list without a context, so this pointer is set whenever
    // either check is on.
    DeviceContext &context = *owningContext;
    if (redzones) {
      if (Result<void> r = context.enqueueSetMemory(start, rz, redzonePattern, 1); !r)
        return makeErrorMessage(llvm::Twine("failed writing underflow redzone pattern: ") + r.errorText());
      if (Result<void> r = context.enqueueSetMemory(user + size, rz, redzonePattern, 1); !r)
        return makeErrorMessage(llvm::Twine("failed writing overflow redzone pattern: ") + r.errorText());
    }
    if (poison)
      if (Result<void> r = context.enqueueSetMemory(user, size, poisonPattern, 1); !r)
        return makeErrorMessage(llvm::Twine("failed writing poison pattern: ") + r.errorText());
    if (Result<void> r = context.synchronize(); !r)
      return makeErrorMessage(llvm::Twine("failed writing debug-allocator pattern: ") + r.errorText());
  }
  if (redzones) {
    // Keeps the requested size because the second band's position depends on it. The record is
    // added only after every write has succeeded, so a failed preparation leaves none behind.
    RedzoneRecord record{std::string(), size};
    llvm::raw_string_ostream trace(record.trace);
    // The stack is walked before redzoneMutex is taken, which keeps this slow step from holding up
    // other threads.
    llvm::sys::PrintStackTrace(trace);
    trace.flush();
    std::lock_guard<std::mutex> lock(redzoneMutex);
    redzoneRecords[user] = std::move(record);
  }
  return user;
}

// Finds and erases under one lock, so of two releases of the same address only one gets the
// record. False means that no banded block is recorded at that address.
bool MemoryManagerFreeList::takeRedzoneRecord(uint64_t userAddress, RedzoneRecord &record) {
  std::lock_guard<std::mutex> lock(redzoneMutex);
  auto it = redzoneRecords.find(userAddress);
  if (it == redzoneRecords.end())
    return false;
  record = std::move(it->second);
  redzoneRecords.erase(it);
  return true;
}

// Prints the band in rows of 16 bytes; bytes is a host copy, and address serves only to label the
// rows.
void MemoryManagerFreeList::dumpRedzone(const uint8_t *bytes, uint64_t address) {
  llvm::raw_ostream &os = llvm::errs();
  os << "Redzone size: " << redzoneSize << " bytes, fill pattern: " << hexByte(redzonePattern) << "\n\n";
  // True while a bracket is open. It is kept across rows, so damage running over a row's end is
  // shown as one run.
  bool inRun = false;
  uint64_t rows = redzoneSize / 16;
  for (uint64_t row = 0; row < rows; ++row) {
    const uint8_t *line = bytes + 16 * row;
    bool damaged = false;
    for (int i = 0; i < 16; ++i)
      damaged |= line[i] != redzonePattern;
    if (damaged) {
      setColour(os, llvm::raw_ostream::RED);
      os << "=>";
      if (!inRun)
        resetColour(os);
    } else {
      os << "  ";
    }
    os << hexAddress(address + 16 * row) << ":";
    for (int i = 0; i < 16; ++i) {
      // Each byte gets exactly one character in front of it: a space, or a bracket where a run
      // starts or ends. With pattern ba, the bytes ba 00 01 ba print as " ba[00 01]ba".
      if (line[i] != redzonePattern) {
        if (!inRun) {
          os << "[";
          setColour(os, llvm::raw_ostream::RED);
          inRun = true;
        } else {
          os << " ";
        }
      } else if (inRun) {
        resetColour(os);
        os << "]";
        inRun = false;
      } else {
        os << " ";
      }
      os << hexByte(line[i]);
    }
    os << "\n";
  }
  // A run that reaches the band's last printed byte meets no intact byte to close it, so it is
  // closed here.
  if (inRun) {
    resetColour(os);
    os << "]\n";
  }
  os.flush();
}

// Returns success when both bands are intact and an error only when reading them failed; damage
// never returns to the caller. start is the block's start, not the user address, and the record
// must be the one made for this block.
Result<void> MemoryManagerFreeList::checkRedzones(uint64_t start, const RedzoneRecord &record) {
  uint64_t rz = redzoneSize;
  uint64_t user = start + rz, overflow = user + record.size;
  std::vector<uint8_t> under(rz), over(rz);
  if (owner.isHost()) {
    std::memcpy(under.data(), reinterpret_cast<const void *>(start), rz);
    std::memcpy(over.data(), reinterpret_cast<const void *>(overflow), rz);
  } else {
    DeviceContext &context = *owningContext;
    if (Result<void> r = context.enqueueCopyFromDevice(under.data(), start, rz); !r)
      return makeErrorMessage(llvm::Twine("failed reading underflow redzone: ") + r.errorText());
    if (Result<void> r = context.enqueueCopyFromDevice(over.data(), overflow, rz); !r)
      return makeErrorMessage(llvm::Twine("failed reading overflow redzone: ") + r.errorText());
    // The copies are only queued above, so the two vectors may be compared only after this
    // succeeds.
    if (Result<void> r = context.synchronize(); !r)
      return makeErrorMessage(llvm::Twine("failed reading redzone: ") + r.errorText());
  }
  auto intact = [&](const std::vector<uint8_t> &band) {
    for (uint8_t b : band)
      if (b != redzonePattern)
        return false;
    return true;
  };
  // Both bands are tested before anything is printed, so a block damaged on both sides gets both
  // reports before the process ends.
  bool underOk = intact(under), overOk = intact(over);
  if (underOk && overOk)
    return Result<void>::success();

  llvm::raw_ostream &os = llvm::errs();
  std::string rule(80, '=');
  if (!underOk) {
    setColour(os, llvm::raw_ostream::YELLOW);
    os << rule << "\nMemoryManager detected a device buffer underflow before address: " << hexAddress(start) << "\n";
    resetColour(os);
    dumpRedzone(under.data(), start);
  }
  if (!overOk) {
    setColour(os, llvm::raw_ostream::YELLOW);
    os << rule << "\nMemoryManager detected a device buffer overflow after address+size: " << hexAddress(start) << "+"
       << record.size << " (" << hexAddress(overflow) << ")\n";
    resetColour(os);
    dumpRedzone(over.data(), overflow);
  }
  setColour(os, llvm::raw_ostream::YELLOW);
  os << "\nStack trace at the point of the device buffer allocation:\n\n";
  resetColour(os);
  os << record.trace;
  setColour(os, llvm::raw_ostream::YELLOW);
  os << rule << "\n";
  resetColour(os);
  os.flush();
  std::abort();
}

} // namespace Q::Driver
