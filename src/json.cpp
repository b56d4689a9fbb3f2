// Placeholder until the JSON unit lands.
#include "json.hpp"
namespace json {
Error decodeGame(std::string_view, Game&) { return Error("not built"); }
Error decodeLatest(std::string_view, Latest&) { return Error("not built"); }
Error decodeUpdates(std::string_view, Updates&) { return Error("not built"); }
std::string encodeGame(const Game&) { return {}; }
}  // namespace json
