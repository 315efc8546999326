#pragma once
// The bridge module's Python source, compiled into the program from the
// parts in qv_wsgi/bridge/module/, joined in the order parts.txt gives;
// nothing is read from disk at run time.
#include <string_view>

namespace qv_wsgi::module_text {

std::string_view bridge_module_text();

}  // namespace qv_wsgi::module_text
