// Placeholder until the ZIP reader lands.
#include "zip.hpp"
namespace zip {
struct Archive::Impl { std::vector<Entry> entries; };
struct EntryReader::Impl {};
Archive::Archive() : impl_(std::make_unique<Impl>()) {}
Archive::~Archive() = default;
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Error Archive::open(const std::string&, Archive&) { return Error("not built"); }
const std::vector<Entry>& Archive::entries() const { return impl_->entries; }
Error Archive::openEntry(std::size_t, EntryReader&) { return Error("not built"); }
void Archive::close() {}
EntryReader::EntryReader() = default;
EntryReader::~EntryReader() = default;
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
Error EntryReader::read(char*, std::size_t, std::size_t& got) { got = 0; return Error("not built"); }
}  // namespace zip
