// The words for the record manager's results, for the programs' messages.
#include "recmgr/pf.h"

// Turns a result code into a fixed phrase by one switch, keeping no state. The phrases are string
// literals, so the caller neither frees nor changes them, and any code, listed or not, gets a
// non-null text. They have no capital or full stop, so they can sit inside a longer message.
const char* pf_result_text(std::int16_t rc) {
  switch (rc) {
    // pf_next also returns this at the end of a walk, where it is the normal stop and not an
    // error.
    case kPfNotThere: return "the record is not there";
    case kPfDamaged: return "a value in a block is out of its bounds";
    case kPfBadPacked: return "a packed record does not unpack within its room";
    case kPfUnpacked: return "the record is stored unpacked";
    // After kPfNextNoData the walk already stands on the unreadable entry, so another pf_next goes
    // on behind it.
    case kPfReadNoData: case kPfNextNoData: return "the record's data block cannot be read";
    case kPfNextNoIndex: return "a linked index block cannot be read";
    case kPfNoStart: return "the index cannot be walked";
    case kPfBadFile: return "not a panel file, or it could not be read or written whole";
    case kPfTooBig: return "its index blocks do not fit in the block cache";
    case kPfTooManyBlocks: return "it is longer than 250 blocks";
    case kPfCannotOpen: return "it cannot be opened";
    case kPfInterrupted: return "a stop signal came";
    case kPfAfterCommit: return "the changes are made, but a step after them failed";
    case kPfKeyPresent: return "the key is already present";
    case kPfZeroKey: return "a key of six 0x00 bytes cannot be stored";
    case kPfFFKey: return "a key of six 0xff bytes cannot be stored";
    // The number is typed into the text and does not follow kMaxRecord; change both together.
    case kPfTooLong: return "the record is longer than 2042 bytes";
    case kPfStoredTooLong: return "its stored form is longer than a data block holds";
    // A split numbers the new block by block 0's count: 249 still gives block 249, while 250 is
    // refused.
    case kPfNoBlockNumber: return "the file would need more than 250 blocks";
    case kPfReadOnly: return "the file is open for reading only";
    // -1 is the inner steps' "no room": a grown record that could not be
    // moved (pf_write), or no buffer for a new index block (pf_add).
    case kPfMoveFailed: return "no room could be made for the record";
    case kPfNoDataBuffer: case kPfNoScratch: return "no buffer of the block cache is free";
    case kPfDeleteFailed: return "the record could not be moved: its old copy could not be deleted";
    case kPfNoKey: return "the key is not in the index";
    case kPfDeleteNoBlock: return "the record's data block cannot be read";
    // Codes that share a phrase can be told apart only by number.
    case kPfSplitNoBlock0: case kPfAddNoBlock0: case kPfFlushNoBlock0: return "block 0 cannot be read";
    case kPfSplitNoNext: return "the next index block cannot be read";
    case kPfAddNoDataBlock: return "the chosen data block cannot be read";
    case kPfNoIndex: return "the index cannot be read";
    case kPfOpenTableFull: return "too many files are open";
    case kPfCloseNoEntry: case kPfCloseNoPath: case kPfCloseNoRemove: return "the file could not be given up";
    // kPfOk has no case and would land here, so ask only about failures.
    default: return "the record manager refused it";
  }
}
