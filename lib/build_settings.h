// SPDX-License-Identifier: MIT
// Package settings fixed at build time and shared by every program of the
// suite: names, addresses and the texts of the version block. The names and
// addresses a distribution may change are CMake cache variables that reach
// the compiler as MARL_* definitions; the rights and licence notices are the
// project's own and fixed here.
#pragma once

#include "lib/i18n.h"

// The package name shown in help and version output (the build's
// MARL_PACKAGE_NAME).
inline constexpr char package_name[] = MARL_PACKAGE_NAME;
// Home page; a program's documentation address is this plus its name (the
// build's MARL_HOME_PAGE).
inline constexpr char package_home_page[] = MARL_HOME_PAGE;
// Where translation bugs are reported (the build's
// MARL_TRANSLATION_TEAM_ADDRESS).
inline constexpr char translation_team_address[] = MARL_TRANSLATION_TEAM_ADDRESS;
// Year and holder of the rights notice. The holder, like the author below,
// is translated, each in a context of its own: a language may say it in
// another form after "Written by" than in the rights notice.
inline constexpr char notice_year[] = "2026";
inline constexpr char notice_holder[] = NP_("rights holder", "the marlstone developers");
// Where the licence terms are published (argument of the licence notice).
inline constexpr char licence_address[] = "https://opensource.org/license/mit";
// The licence notice of the version block; its argument is licence_address.
inline constexpr char licence_notice[] =
    N_("Licence: the MIT licence <%s>.\n"
       "You may change and pass on this program under its terms.\n"
       "It comes with no warranty, as far as the law allows.\n");
// The author named in the version block (translated, see notice_holder).
inline constexpr char package_author[] = NP_("author", "the marlstone developers");
// The version, from the project version of the build.
extern const char package_version[];
