# Writes OUTPUT, a C++ source that defines orvn::demos::assets::SYMBOL as
# the text of INPUT. The inputs are the generators' transport texts
# (base64, a colon and hexadecimal digits), so they go in as plain string
# literals, in lines of 96 characters.
file(READ "${INPUT}" text)
if(NOT text MATCHES "^[A-Za-z0-9+/=:]+$")
  message(FATAL_ERROR "${INPUT}: not a base64 transport text")
endif()
string(LENGTH "${text}" length)
set(lines "")
set(at 0)
while(at LESS length)
  string(SUBSTRING "${text}" ${at} 96 piece)
  string(APPEND lines "\n    \"${piece}\"")
  math(EXPR at "${at} + 96")
endwhile()
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${name} by embed.cmake; do not edit.\n"
  "#include \"internal/demos/assets.h\"\n\n"
  "namespace orvn::demos::assets {\n\n"
  "constexpr std::string_view ${SYMBOL} =${lines};\n\n"
  "}  // namespace orvn::demos::assets\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
