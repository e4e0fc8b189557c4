// Feeds arbitrary files through the reader, the install and uninstall edits
// and the writer. Any crash or sanitizer report is a finding, and so is a
// written file that does not read back to the same bytes when written again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "root_entry.h"
#include "utf8.h"
#include "xml_reader.h"
#include "xml_writer.h"

namespace {

using namespace drovane;

[[noreturn]] void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "FINDING: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Returns the written form after checking that it is a fixed point.
std::string write_checked(const xml::Element& root) {
  const std::optional<std::string> written = xml::write_document(root);
  if (!written) finding("a tree that was read cannot be written", "");
  const xml::ReadResult again = xml::read_document(*written);
  if (!again.root) finding("the written file cannot be read", again.error + "\n" + *written);
  const std::optional<std::string> rewritten = xml::write_document(*again.root);
  if (rewritten != written) finding("writing is not a fixed point", *written + "\n---\n" + rewritten.value_or(""));
  return *written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!velmora::is_valid_utf8(text)) return 0;
  const xml::ReadResult read = xml::read_document(text);
  if (!read.root) return 0;

  const std::string short_name = "Orlent_DPDU_API_1_2_3";
  xml::Element root = *read.root;
  const std::string unchanged = write_checked(root);

  remove_entries(root, short_name);
  if (has_entry(root, short_name)) finding("an entry survived its removal", unchanged);
  write_checked(root);

  const MvciPduApiElement entry{short_name, "D-PDU API implementation for Orlent Hardware",
                                "/opt/velmora_1.2.3/libvelmora.so.1.2.3", "/usr/share/velmora/1.2.3/MDF.xml",
                                "/usr/share/velmora/1.2.3/CDF.xml"};
  root.children.emplace_back(entry.to_element());
  const std::string installed = write_checked(root);
  const xml::ReadResult reread = xml::read_document(installed);
  if (!reread.root || !has_entry(*reread.root, short_name)) finding("the installed entry is not found again", installed);
  return 0;
}
