// The dependency graph of -g in Graphviz's dot language: the requested
// targets are walked as -q walks them (inference included, nothing run),
// then every name reached is written as a node and every dependant as an
// edge, inferred ones labelled with their rule.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/diagnostics.h"
#include "base/options.h"
#include "base/text.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/internal.h"
#include "update/update.h"

namespace tolven {
namespace {

// `text` as a quoted dot string that Graphviz reads back as one distinct
// ID and shows as the text itself. Backslash and double quote are escaped;
// "&" starts an entity in dot labels, so it is one itself; a control byte
// is shown by its Unicode control picture and a byte that is not part of
// valid UTF-8 as the Latin-1 character of its value, both as entities.
std::string dot_string(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, [](std::string& to, unsigned char c) {
    if (c == '\\' || c == '"') {
      to += '\\';
      to += static_cast<char>(c);
    } else if (c == '&') {
      to += "&amp;";
    } else if (c < 0x20) {
      to += "&#" + std::to_string(0x2400 + c) + ";";
    } else if (c == 0x7f) {
      to += "&#" + std::to_string(0x2421) + ";";
    } else if (c >= 0x80) {
      to += "&#" + std::to_string(c) + ";";
    } else {
      to += static_cast<char>(c);
    }
  });
  out += '"';
  return out;
}

std::string node_id(const Name* name) {
  return dot_string(restore_dollars(name->text));
}

struct Edge {
  Name* dependant;
  const Name* rule;  ///< the inference rule that gave the edge, or null
};

// The edges of `target`, each dependant once in the order first met; an
// edge that inference gave too carries the rule.
std::vector<Edge> edges_of(const Name* target) {
  std::vector<Edge> edges;
  std::unordered_map<const Name*, std::size_t> place;  // in `edges`
  for (const DependencyLine* line = target->lines; line; line = line->next) {
    const Name* rule = inferred_rule_of(target, line);
    for (Dependant* d = line->dependants; d; d = d->next) {
      auto [found, added] = place.emplace(d->name, edges.size());
      if (added)
        edges.push_back({d->name, rule});
      else if (!edges[found->second].rule)
        edges[found->second].rule = rule;
    }
  }
  return edges;
}

std::string node_line(const Name* name) {
  std::string line = "  " + node_id(name);
  std::vector<std::string> attributes;
  if (name->flags & NAME_HAS_LINES) attributes.push_back("shape=box");
  if ((name->flags & NAME_CANNOT_BE_MADE) && !(name->flags & NAME_OUT_OF_DATE))
    attributes.push_back("style=dashed");
  if (name->flags & NAME_OUT_OF_DATE) {
    attributes.push_back(name->flags & NAME_CANNOT_BE_MADE
                             ? "style=\"filled,dashed\""
                             : "style=filled");
    attributes.push_back("fillcolor=\"#f4b6b6\"");
  }
  if (!attributes.empty()) {
    line += " [";
    for (std::size_t i = 0; i < attributes.size(); ++i)
      line += (i ? ", " : "") + attributes[i];
    line += "]";
  }
  return line + ";\n";
}

// Writes the nodes reached from `roots`, depth first in the walk's order,
// each followed by its edges.
void write_graph(const std::vector<Name*>& roots) {
  std::string out = "digraph \"tolven\" {\n";
  std::unordered_set<const Name*> written;
  std::vector<Name*> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    Name* name = stack.back();
    stack.pop_back();
    if (!written.insert(name).second) continue;
    out += node_line(name);
    std::vector<Edge> edges = edges_of(name);
    for (const Edge& edge : edges) {
      out += "  " + node_id(name) + " -> " + node_id(edge.dependant);
      if (edge.rule)
        out += " [label=" + dot_string(restore_dollars(edge.rule->text)) + "]";
      out += ";\n";
    }
    for (auto edge = edges.rbegin(); edge != edges.rend(); ++edge)
      if (!written.contains(edge->dependant)) stack.push_back(edge->dependant);
  }
  out += "}\n";
  write_output_text(out);
}

}  // namespace

void write_dependency_graph(const std::vector<Name*>& targets) {
  // The walk of -q decides and infers as a run would, and runs nothing;
  // its trace and explanations would only spoil the graph.
  options.question = 1;
  options.debug = 0;
  options.explain = 0;
  for (Name* target : targets) make_target(target);
  write_graph(targets);
}

}  // namespace tolven
