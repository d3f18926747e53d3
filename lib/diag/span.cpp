#include "diag/span.hpp"

#include "diag/detail/state.hpp"

namespace trevalo::diag {

namespace {

// Room for the fields of a usual span, so that the list does not grow field by field.
constexpr std::size_t kUsualSpanFields = 4;

}  // namespace

Span Span::root(Level level, std::string_view target, std::string_view name) {
    return Span().child(level, target, name);
}

Span Span::child(Level level, std::string_view target, std::string_view name) const {
    if (!detail::is_enabled(level, target)) return Span(node_, false);
    auto node = std::make_shared<SpanNode>(
        SpanNode{level, std::string(target), std::string(name), {}, node_});
    node->fields.reserve(kUsualSpanFields);
    return Span(std::move(node), true);
}

void Span::add_field(Field field) {
    // Copies made so far keep what they saw: the data is shared, not edited.
    if (node_.use_count() > 1)
        node_ = std::make_shared<SpanNode>(*node_);
    else
        node_->plain_prefix.reset();
    node_->fields.push_back(std::move(field));
}

}  // namespace trevalo::diag
