/*
 * Builds the SDDL texts around a caller's SID and converts such text to a descriptor; the SID is
 * inserted unchecked, so a malformed one can only show up at the conversion.
 */
#include "windows/security_descriptor.h"

#include "common/windows_error.h"
#include "platform/errors.h"

namespace windows {

std::string pipe_security_sddl(std::string_view own_sid) {
  // P keeps inherited entries out. 0x12019b has bit 0x4 clear, the bit that would allow creating
  // another instance.
  return "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + std::string(own_sid) + ")(A;;0x12019b;;;AU)S:(ML;;NW;;;ME)";
}

std::string process_security_sddl(std::string_view own_sid) {
  return "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + std::string(own_sid) + ")";
}

std::string protected_directory_sddl(std::string_view trusted_sid) {
  return "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + std::string(trusted_sid) + ")";
}

common::Result<platform::SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl) {
  platform::SecurityDescriptor descriptor;
  if (!platform::convert_sddl_to_security_descriptor(sddl, &descriptor)) {
    return common::fail(common::with_windows_error("无法创建安全描述符", platform::get_last_error()));
  }
  return descriptor;
}

}  // namespace windows
