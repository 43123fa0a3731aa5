# Writes a C++ source that carries the region table and the province list of
# the identity look-ups as byte arrays (run by the build with cmake -P):
#   -DREGIONS=FILE -DPROVINCES=FILE -DOUTPUT=FILE
function(embed_bytes file var)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" hex "${hex}")
  set(${var} "${hex}" PARENT_SCOPE)
endfunction()

embed_bytes("${REGIONS}" regions)
embed_bytes("${PROVINCES}" provinces)
file(WRITE "${OUTPUT}.tmp" "// Generated from resources/regions by cmake/EmbedRegions.cmake; do not edit.
#include \"services/uRegions.h\"

namespace {
// Each array ends in one extra zero byte, so that none is empty.
const unsigned char kRegions[] = {
${regions}0};
const unsigned char kProvinces[] = {
${provinces}0};
}  // namespace

std::string_view BuiltInRegionText() { return {reinterpret_cast<const char*>(kRegions), sizeof kRegions - 1}; }
std::string_view BuiltInProvinceText() { return {reinterpret_cast<const char*>(kProvinces), sizeof kProvinces - 1}; }
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
