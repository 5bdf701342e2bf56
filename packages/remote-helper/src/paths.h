// Paths: the home directory, resolving a client's path text, joining, and the display form.
//
// Paths are byte strings (std::string holding whatever the OS gives) until they are shown;
// `display_path` turns them into text for results and messages.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace ivra {

// $HOME when it is absolute, else the passwd entry of the real uid; a failure when neither.
Result<std::string> home_dir();

// `part` alone when it is absolute; otherwise `base`, a "/" unless base is empty or ends in
// one, and `part`.
std::string join_path(std::string_view base, std::string_view part);

// `path` without its last component and the slashes around it; "/" for a top-level path and
// "" for a single relative name.
std::string parent_path(std::string_view path);

// An absolute path, "~" or "~/...": the path to hand to the OS (never normalised). A refusal
// for an empty, relative or ~user text; the home directory's failure for ~ forms.
Result<std::string> resolve_path(std::string_view text);

// The path as text: each invalid UTF-8 sequence becomes U+FFFD.
std::string display_path(std::string_view path);

// True when `path` holds a NUL byte: the OS would read it only up to the NUL and act on
// another path.
bool has_nul(std::string_view path);

}  // namespace ivra
