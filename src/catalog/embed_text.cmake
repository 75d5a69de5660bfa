# Writes a C++ source whose function returns the bytes of a text file.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name>
#         -P embed_text.cmake
# The text goes into raw string literals of at most 4000 bytes each, which
# every compiler accepts; adjacent literals are joined by the compiler.
file(READ "${INPUT}" content)
set(delim "tavrel_embed")
string(FIND "${content}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter )${delim}\"")
endif()
get_filename_component(input_name "${INPUT}" NAME)
set(out "// Generated at build time from ${input_name}; edit that file instead.\n")
string(APPEND out "#include <string_view>\n\nnamespace ${NAMESPACE} {\n\n")
string(APPEND out "std::string_view ${FUNCTION}() {\n  static constexpr char text[] =\n")
string(LENGTH "${content}" size)
set(chunk 4000)
set(pos 0)
if(size EQUAL 0)
  string(APPEND out "      \"\"\n")
endif()
while(pos LESS size)
  string(SUBSTRING "${content}" ${pos} ${chunk} piece)
  string(APPEND out "      R\"${delim}(${piece})${delim}\"\n")
  math(EXPR pos "${pos} + ${chunk}")
endwhile()
string(APPEND out "      ;\n  return std::string_view(text, sizeof(text) - 1);\n}\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.tmp" "${out}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
