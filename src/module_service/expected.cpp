/*
 * Gives the exception for reading the wrong side its fixed text.
 */
#include "module_service/expected.h"

namespace stdext {

const char* bad_expected_access::what() const noexcept { return "bad expected access"; }

}  // namespace stdext
