// Runs a fuzz target once over every file of the corpus directories named on the command line,
// so that the normal builds keep each seed and each past finding passing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool read_file(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus-dir-or-file>...\n", argv[0]);
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path root(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_regular_file(root, ec)) {
            files.push_back(root);
            continue;
        }
        std::filesystem::recursive_directory_iterator it(root, ec), end;
        if (ec) {
            std::fprintf(stderr, "cannot read %s: %s\n", root.c_str(), ec.message().c_str());
            return 2;
        }
        for (; it != end; it.increment(ec)) {
            if (ec) {
                std::fprintf(stderr, "cannot list %s: %s\n", root.c_str(), ec.message().c_str());
                return 2;
            }
            if (it->is_regular_file(ec)) files.push_back(it->path());
        }
    }
    if (files.empty()) {
        // An empty corpus would make this test pass without testing anything.
        std::fprintf(stderr, "no corpus files found\n");
        return 2;
    }
    std::sort(files.begin(), files.end());
    std::string bytes;
    for (const auto& file : files) {
        if (!read_file(file, bytes)) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 2;
        }
        // The name first, so a crash report shows which input caused it.
        std::fprintf(stderr, "replay %s\n", file.c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::fprintf(stderr, "replayed %zu inputs\n", files.size());
    return 0;
}
