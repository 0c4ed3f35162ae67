// The remote execution API's ActionResult message (build.bazel.remote.execution.v2), as far
// as a build cache entry needs it: the output files by digest, the exit code and what the
// command printed. protobuf-c encodes and decodes it from the descriptors below, which follow
// the API's field numbers, so bazel-remote and BuildBuddy take our entries as their own.
module;
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <protobuf-c/protobuf-c.h>
// Turns an ActionRecord into protobuf wire bytes and back, with hand-written descriptor tables in
// place of generated code. Three C structs mirror the messages, and protobuf-c reaches their
// members through the offsets in the field tables, so struct, field table, name index and tag
// ranges must change together. Encoding builds a tree of these structs that borrows from local
// buffers and packs it before they go out of scope. Decoding lets protobuf-c allocate the tree,
// copies it into a record and frees it. BuildCache.cpp uses the pair for step results and for the
// pointer to a manifest.
module Wendrel.Build;
import std;
import :Cache;

namespace Wendrel {

namespace {

// The base must stay the first member in each of these structs: InitMessage and protobuf-c treat a
// pointer to it as a pointer to the whole struct.
struct DigestMessage {
    ProtobufCMessage base;
    char* hash;
    std::int64_t sizeBytes;
};

struct OutputFileMessage {
    ProtobufCMessage base;
    char* path;
    DigestMessage* digest;
    protobuf_c_boolean isExecutable;
};

struct ActionResultMessage {
    ProtobufCMessage base;
    // Protobuf-c reads the count of a repeated field as a size_t, found through the quantifier
    // offset in kActionResultFields.
    std::size_t outputFileCount;
    OutputFileMessage** outputFiles;
    std::int32_t exitCode;
    ProtobufCBinaryData stdoutRaw;
};

// Declared ahead because the field tables and the init lambdas need these addresses. The tables
// store just the address, so the descriptor may be filled in later.
extern const ProtobufCMessageDescriptor kDigestDescriptor;
extern const ProtobufCMessageDescriptor kOutputFileDescriptor;
extern const ProtobufCMessageDescriptor kActionResultDescriptor;

// Proto3 fields without presence: a value equal to the default is not written.
ProtobufCFieldDescriptor Field(const char* name, std::uint32_t id, ProtobufCLabel label, ProtobufCType type,
                               unsigned quantifierOffset, unsigned offset, const void* descriptor,
                               const void* defaultValue)
{
    return ProtobufCFieldDescriptor{name, id, label, type, quantifierOffset, offset, descriptor, defaultValue,
                                    0,    0,  nullptr, nullptr};
}

// Entries stand in ascending tag order, since the range table turns a tag into an index here.
const ProtobufCFieldDescriptor kDigestFields[] = {
    Field("hash", 1, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_STRING, 0, offsetof(DigestMessage, hash), nullptr,
          &protobuf_c_empty_string),
    Field("size_bytes", 2, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_INT64, 0, offsetof(DigestMessage, sizeBytes),
          nullptr, nullptr),
};
// Indexes into the field table in alphabetical order of field name, which protobuf-c's lookup by
// name searches.
const unsigned kDigestByName[] = {0, 1};
const ProtobufCIntRange kDigestRanges[] = {{1, 0}, {0, 2}};

const ProtobufCFieldDescriptor kOutputFileFields[] = {
    Field("path", 1, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_STRING, 0, offsetof(OutputFileMessage, path), nullptr,
          &protobuf_c_empty_string),
    Field("digest", 2, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_MESSAGE, 0, offsetof(OutputFileMessage, digest),
          &kDigestDescriptor, nullptr),
    Field("is_executable", 4, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_BOOL, 0,
          offsetof(OutputFileMessage, isExecutable), nullptr, nullptr),
};
const unsigned kOutputFileByName[] = {1, 2, 0};
// Each pair is the first tag of a consecutive run and the index of its field; the last pair is a
// sentinel holding the field count. Tags 1 and 2 map to indexes 0 and 1, tag 4 to index 2, and tag
// 3 falls in the gap, so it is treated as unknown.
const ProtobufCIntRange kOutputFileRanges[] = {{1, 0}, {4, 2}, {0, 3}};

const ProtobufCFieldDescriptor kActionResultFields[] = {
    Field("output_files", 2, PROTOBUF_C_LABEL_REPEATED, PROTOBUF_C_TYPE_MESSAGE,
          offsetof(ActionResultMessage, outputFileCount), offsetof(ActionResultMessage, outputFiles),
          &kOutputFileDescriptor, nullptr),
    Field("exit_code", 4, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_INT32, 0, offsetof(ActionResultMessage, exitCode),
          nullptr, nullptr),
    Field("stdout_raw", 5, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_BYTES, 0, offsetof(ActionResultMessage, stdoutRaw),
          nullptr, nullptr),
};
const unsigned kActionResultByName[] = {1, 0, 2};
// Tag 5 lies in the run that starts at tag 4 and index 1, so its index is 1 + (5 - 4) = 2.
const ProtobufCIntRange kActionResultRanges[] = {{2, 0}, {4, 1}, {0, 3}};

template <class Message>
void InitMessage(ProtobufCMessage* message, const ProtobufCMessageDescriptor* descriptor)
{
    // Zeroing leaves absent strings and submessages null after an unpack, even where the field
    // table names an empty string as default. DecodeActionResult relies on this to notice missing
    // fields.
    std::memset(static_cast<void*>(message), 0, sizeof(Message));
    message->descriptor = descriptor;
}

ProtobufCMessageDescriptor Descriptor(const char* name, const char* shortName, std::size_t size, unsigned fieldCount,
                                      const ProtobufCFieldDescriptor* fields, const unsigned* byName,
                                      unsigned rangeCount, const ProtobufCIntRange* ranges, ProtobufCMessageInit init)
{
    return ProtobufCMessageDescriptor{PROTOBUF_C__MESSAGE_DESCRIPTOR_MAGIC,
                                      name,
                                      shortName,
                                      shortName,
                                      "build.bazel.remote.execution.v2",
                                      size,
                                      fieldCount,
                                      fields,
                                      byName,
                                      rangeCount,
                                      ranges,
                                      init,
                                      nullptr,
                                      nullptr,
                                      nullptr};
}

// The range count passed here leaves out the sentinel: 1 for a table of two pairs. The struct size
// tells protobuf-c how much to allocate when unpacking.
const ProtobufCMessageDescriptor kDigestDescriptor = Descriptor(
    "build.bazel.remote.execution.v2.Digest", "Digest", sizeof(DigestMessage), 2, kDigestFields, kDigestByName, 1,
    kDigestRanges, [](ProtobufCMessage* m) { InitMessage<DigestMessage>(m, &kDigestDescriptor); });
const ProtobufCMessageDescriptor kOutputFileDescriptor =
    Descriptor("build.bazel.remote.execution.v2.OutputFile", "OutputFile", sizeof(OutputFileMessage), 3,
               kOutputFileFields, kOutputFileByName, 2, kOutputFileRanges,
               [](ProtobufCMessage* m) { InitMessage<OutputFileMessage>(m, &kOutputFileDescriptor); });
const ProtobufCMessageDescriptor kActionResultDescriptor =
    Descriptor("build.bazel.remote.execution.v2.ActionResult", "ActionResult", sizeof(ActionResultMessage), 3,
               kActionResultFields, kActionResultByName, 2, kActionResultRanges,
               [](ProtobufCMessage* m) { InitMessage<ActionResultMessage>(m, &kActionResultDescriptor); });

} // namespace

std::string EncodeActionResult(const ActionRecord& record)
{
    // Protobuf-c wants mutable char pointers, so the strings are copied. Both vectors are filled
    // before data() is taken, because growth moves the strings and would leave pointers to short
    // ones dangling.
    std::vector<std::string> hashes;
    std::vector<std::string> paths;
    for (const ActionOutput& output : record.outputs) {
        hashes.push_back(output.digest);
        paths.push_back(output.path);
    }
    // Sized once and not grown afterwards, so the addresses stored in files and pointers stay
    // valid until packing.
    std::vector<DigestMessage> digests(record.outputs.size());
    std::vector<OutputFileMessage> files(record.outputs.size());
    std::vector<OutputFileMessage*> pointers;
    for (std::size_t i = 0; i < record.outputs.size(); ++i) {
        InitMessage<DigestMessage>(&digests[i].base, &kDigestDescriptor);
        digests[i].hash = hashes[i].data();
        digests[i].sizeBytes = record.outputs[i].size;
        InitMessage<OutputFileMessage>(&files[i].base, &kOutputFileDescriptor);
        files[i].path = paths[i].data();
        files[i].digest = &digests[i];
        files[i].isExecutable = record.outputs[i].executable ? 1 : 0;
        pointers.push_back(&files[i]);
    }
    ActionResultMessage message;
    InitMessage<ActionResultMessage>(&message.base, &kActionResultDescriptor);
    // Taken after the loop, as push_back may move the pointer array.
    message.outputFileCount = pointers.size();
    message.outputFiles = pointers.data();
    message.exitCode = record.exitCode;
    std::string printed = record.stdoutRaw;
    message.stdoutRaw.len = printed.size();
    message.stdoutRaw.data = reinterpret_cast<std::uint8_t*>(printed.data());
    // Packing does not check the buffer's length, so the message must not change between measuring
    // and packing. Exit code 3 with the output "ok" and no files gives six bytes: 20 03 for the
    // code, then 2a 02 6f 6b. A record with nothing but defaults packs to no bytes.
    std::string bytes(protobuf_c_message_get_packed_size(&message.base), '\0');
    protobuf_c_message_pack(&message.base, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

// Malformed bytes or an output lacking its path, digest or hash give nullopt. The exit code is
// passed on unjudged; Restore refuses one that is not zero.
std::optional<ActionRecord> DecodeActionResult(std::string_view bytes)
{
    ProtobufCMessage* unpacked = protobuf_c_message_unpack(&kActionResultDescriptor, nullptr, bytes.size(),
                                                          reinterpret_cast<const std::uint8_t*>(bytes.data()));
    if (unpacked == nullptr) return std::nullopt;
    const auto* message = reinterpret_cast<const ActionResultMessage*>(unpacked);
    ActionRecord record;
    record.exitCode = message->exitCode;
    if (message->stdoutRaw.data != nullptr)
        record.stdoutRaw.assign(reinterpret_cast<const char*>(message->stdoutRaw.data), message->stdoutRaw.len);
    bool complete = true;
    for (std::size_t i = 0; i < message->outputFileCount; ++i) {
        const OutputFileMessage* file = message->outputFiles[i];
        // An empty path or hash is left out when packing, so it comes back null and the whole
        // record is refused.
        if (file->digest == nullptr || file->digest->hash == nullptr || file->path == nullptr) {
            complete = false;
            // Leaves the loop instead of returning, so that the unpacked tree is still freed
            // below.
            break;
        }
        record.outputs.push_back({file->path, file->digest->hash, file->digest->sizeBytes, file->isExecutable != 0});
    }
    // Frees the strings and submessages too, so message must not be read after this. The null
    // allocator matches the one given to unpack.
    protobuf_c_message_free_unpacked(unpacked, nullptr);
    if (!complete) return std::nullopt;
    return record;
}

} // namespace Wendrel
