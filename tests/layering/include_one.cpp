// Compiled by the layering tests with one library's include path: includes
// the header named by LAYERING_HEADER and nothing else.
#include LAYERING_HEADER
