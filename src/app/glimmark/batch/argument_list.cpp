/*
 * Keeps a process-wide copy of the command line: captureArguments copies each argument, with null
 * ones as empty strings, into owned strings and points the list at a null-terminated pointer array
 * over them. getArguments returns that list, which is empty until the first capture.
 */
#include "app/glimmark/batch/argument_list.h"

#include <string>
#include <vector>

namespace {

// Deliberately never destroyed: workers may read arguments while the process exits.
struct CapturedArguments {
    std::vector<std::string> strings;
    std::vector<const char*> pointers;
    ArgumentList list;
};

CapturedArguments& captured()
{
    static CapturedArguments* instance = new CapturedArguments();
    return *instance;
}

}  // namespace

void captureArguments(int count, const char* const* values)
{
    CapturedArguments& arguments = captured();
    arguments.strings.clear();
    for (int i = 0; i < count; ++i)
        arguments.strings.emplace_back(values[i] != nullptr ? values[i] : "");
    // The pointers are taken only once every string is in place, because adding strings can move
    // the buffers of earlier short strings.
    arguments.pointers.clear();
    for (const std::string& text : arguments.strings)
        arguments.pointers.push_back(text.c_str());
    arguments.pointers.push_back(nullptr);
    arguments.list.count = static_cast<int>(arguments.strings.size());
    arguments.list.values = arguments.pointers.data();
}

const ArgumentList& getArguments() { return captured().list; }
