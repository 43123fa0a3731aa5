// wmqpt-cli's search and publish commands, over the same plain classes as
// the search window and the compose windows.
//
//   search CITY [--all W...] [--any W...] [--category 1|20003|20004] [--older N]
//     Each W is one keyword (the list's adding rules apply: trimmed, no
//     repeats). With no keyword at all the city is listed, as the board does.
//     Prints the pages as "board" does, with "mode":"search" or "list".
//   publish --kind freight|vehicle [--from CITY] [--to CITY] [--put CITY]
//           [--goods G] [--quantity Q] [--unit U] [--length L] [--vehicle V]
//           [--count N] [--extra TEXT] [--tel2] [--mobile] [--company] [--dry-run]
//     The compose windows' fields: the departure defaults to the home city,
//     the publishing city to the departure, no destination unless given;
//     goods and vehicle kinds come from the pick lists ("货" and "车" when
//     not given). Prints the composed offer, then the server's verdict;
//     --dry-run logs in and composes but sends nothing. A user without the
//     publishing right, or inside the interval since this run's last
//     accepted offer, is stopped before sending; refusals exit 1 with the
//     text the program shows. An upload whose answer was lost exits 2 with
//     "error":"unknown" and the program's text (the offer may be on the
//     board: look before publishing it again).
#pragma once

#include <iosfwd>
#include <string>

struct TGlobalOptions;
class TArgs;

// The commands, as every command of cli/CliSupport.h.
int CmdSearch(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err);
int CmdPublish(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err);

// The usage lines of the two commands (part of --help).
std::string CliPublishUsage();
