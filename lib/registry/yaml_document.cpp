/*
 * Parses the text twice: first with a handler that builds no nodes and notes the position of each
 * document's root, then, once exactly one root was found, with YAML::Load to build the tree. The
 * event overrides share one flag, raised at a document's start and lowered by its first node. The
 * loop ends at the second root or at the end of the stream, so `roots` has at most two entries.
 */
#include "registry/yaml_document.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>
#include <vector>

namespace trevalo::registry {
namespace {

// Where the first two documents of a stream have their root nodes. yaml-cpp 0.7 hands out
// empty documents forever, without consuming input, for some malformed streams (one that begins
// with ","), so YAML::LoadAll never returns there; counting stops at the second document.
class DocumentRoots final : public YAML::EventHandler {
  public:
    std::vector<YAML::Mark> roots;

    void OnDocumentStart(const YAML::Mark&) override { in_document_ = true; }
    void OnDocumentEnd() override { in_document_ = false; }
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  const std::string&) override {
        node(mark);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnMapEnd() override {}

  private:
    void node(const YAML::Mark& mark) {
        // Lowering the flag keeps nested nodes out: `a: [1, 2]` sends four node events, but only
        // the mapping's is recorded.
        if (in_document_) roots.push_back(mark);
        in_document_ = false;
    }

    bool in_document_ = false;
};

}  // namespace

std::expected<YAML::Node, std::string> load_single_document(std::string_view text) {
    const std::string input(text);
    std::istringstream stream(input);
    YAML::Parser parser(stream);
    DocumentRoots documents;
    while (documents.roots.size() < 2 && parser.HandleNextDocument(documents)) {
    }
    if (documents.roots.empty()) return std::unexpected("the file holds no YAML document");
    if (documents.roots.size() > 1) {
        const auto mark = documents.roots[1];
        if (mark.pos == documents.roots[0].pos) {
            return std::unexpected(fmt::format("unexpected character at line {} column {}",
                                               mark.line + 1, mark.column + 1));
        }
        return std::unexpected(fmt::format(
            "the file holds more than one YAML document (the second at line {} column {})",
            mark.line + 1, mark.column + 1));
    }
    return YAML::Load(input);
}

}  // namespace trevalo::registry
