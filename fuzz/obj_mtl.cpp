// Writes arbitrary bytes to a file and reads it as OBJ (both readers) and as MTL.
// Malformed input must end in a std::exception, never in a crash or a hang.
#include <unistd.h>
import std;
import Wendrel.Asset;

namespace {

// One input file per process (parallel jobs each have their own), removed at exit.
struct InputFileHolder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / std::format("wendrel-fuzz-obj_mtl-{}.obj", ::getpid());
    ~InputFileHolder() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

const std::filesystem::path& InputFile() {
    static const InputFileHolder holder;
    return holder.path;
}

template<typename Read>
void Try(Read read) {
    try {
        read();
    } catch (const std::exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Wendrel::MeshAsset;
    using Wendrel::VertexNormalTangentUVPacked;
    {
        std::ofstream out(InputFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Try([] { (void)MeshAsset<VertexNormalTangentUVPacked>::LoadOBJ(InputFile()); });
    Try([] { (void)MeshAsset<VertexNormalTangentUVPacked>::LoadOBJSplit(InputFile()); });
    Try([] { (void)Wendrel::LoadMTL(InputFile()); });
    return 0;
}
