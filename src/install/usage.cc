// SPDX-License-Identifier: MIT
#include "src/install/usage.h"

#include <stdio.h>
#include <stdlib.h>

#include "lib/diagnostics.h"
#include "lib/help.h"
#include "lib/i18n.h"

// Splits on status into a short hint or the full help, and both ways end in exit, so control does
// not come back to the caller. The full help is written to standard output as a run of separate
// blocks whose order in the code is the order on the screen: usage forms, description, options,
// the shared help and version lines, backup rules, closing information. Each block is its own
// translatable message, looked up by its exact English text, so an edit to one block leaves the
// translations of the others in force.
void print_usage(int status) {
  if (status != 0) {
    print_try_help_line();
    // Leaving here keeps the full help from following the hint. The caller's status goes out
    // unchanged, so different non-zero values stay distinct for the shell.
    exit(status);
  }
  // This block needs printf because it has conversions; the later ones go through fputs, where a
  // percent sign would be plain text. The four %s need four arguments, so a fifth usage form needs
  // a fifth invocation_name.
  printf(_("Usage: %s [OPTION]... [-T] SOURCE DEST\n"
           "  or:  %s [OPTION]... SOURCE... DIRECTORY\n"
           "  or:  %s [OPTION]... -t DIRECTORY SOURCE...\n"
           "  or:  %s [OPTION]... -d DIRECTORY...\n"),
         invocation_name, invocation_name, invocation_name, invocation_name);
  // The leading newline makes the blank line between this block and the one before it. "First
  // three forms" and "4th form" count the usage lines printed above, so reordering those lines
  // means rewording this text too.
  fputs(_("\n"
          "This install program copies files (often just compiled) into destination\n"
          "locations you choose.  If you want to download and install a ready-to-use\n"
          "package on a Velm/Linux system, you should instead be using a package manager\n"
          "like yum(1) or apt-get(1).\n"
          "\n"
          "In the first three forms, copy SOURCE to DEST or multiple SOURCE(s) to\n"
          "the existing DIRECTORY, while setting permission modes and owner/group.\n"
          "In the 4th form, create all components of the given DIRECTORY(ies).\n"),
        stdout);
  fputs(_("\n"
          "Mandatory arguments to long options are mandatory for short options too.\n"),
        stdout);
  // The layout is made of literal spaces: descriptions start after 22 characters and continuation
  // lines after 24. Here 6 spaces, the 8 characters of --atomic and 8 more spaces make 22.
  fputs(_("      --atomic        make, strip and finish each file where nobody else\n"
          "                        can reach it (unnamed, or in a private directory\n"
          "                        beside DEST), then give it DEST's name in one\n"
          "                        step; -s runs the strip program in that private\n"
          "                        directory\n"),
        stdout);
  // An option too long for the column is followed by two spaces instead: 6 plus the 18 characters
  // of --backup[=CONTROL] is 24, so its description starts after 26.
  fputs(_("      --backup[=CONTROL]  make a backup of each existing destination file\n"
          "  -b                  like --backup but does not accept an argument\n"
          "  -c                  (ignored)\n"
          "  -C, --compare       compare content of source and destination files, and\n"
          "                        if no change to content, ownership, and permissions,\n"
          "                        do not modify the destination at all\n"
          "  -d, --directory     treat all arguments as directory names; create all\n"
          "                        components of the specified directories\n"),
        stdout);
  fputs(_("      --debug         after each file, print a line that tells how it was\n"
          "                        installed: what -C found different, left alone as\n"
          "                        identical, cloned, copied in the kernel, copied hole\n"
          "                        by hole, or read and written; backed up, stripped,\n"
          "                        relabeled, published by rename or by link; at the\n"
          "                        end, a summary: the files, bytes and seconds, and\n"
          "                        the workers used or why the files went one by one\n"),
        stdout);
  fputs(_("  -D                  create all leading components of DEST except the last,\n"
          "                        or all components of --target-directory,\n"
          "                        then copy SOURCE to DEST\n"
          "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
          "  -l FLAGS            make a link to SOURCE instead of a copy, replacing DEST\n"
          "                        as a copy would: h hard, s symbolic, m hard where\n"
          "                        possible else symbolic, a symbolic with an absolute\n"
          "                        target, r symbolic with a relative one\n"
          "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
          "  -o, --owner=OWNER   set ownership (super-user only)\n"),
        stdout);
  // --null is described right after --files-from because it only changes how the names in that
  // list end.
  fputs(_("      --files-from=FILE  read pairs of SOURCE and DEST from FILE (- for\n"
          "                        standard input), one name per line, and copy each\n"
          "                        SOURCE to the file DEST, in the list's order\n"
          "      --null          the names of the --files-from list end with NUL\n"
          "                        bytes, not with newlines\n"),
        stdout);
  // The range 1 to 256 is plain text here, not taken from a constant, so a change of the limit has
  // to be made in this message as well.
  fputs(_("      --jobs=N        install up to N files (1 to 256) at once, into one\n"
          "                        directory or from a --files-from list into many\n"
          "                        (1: one after another; by default the program\n"
          "                        chooses); a run killed meanwhile may leave up to\n"
          "                        N files partly made, except with --atomic\n"),
        stdout);
  fputs(_("  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
          "                        to corresponding destination files\n"
          "  -s, --strip         strip symbol tables\n"
          "      --strip-program=PROGRAM  program used to strip binaries\n"
          "  -S, --suffix=SUFFIX  override the usual backup suffix\n"
          "      --sync          write each file, then its directory entry, to stable\n"
          "                        storage before going on to the next\n"
          "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into DIRECTORY\n"
          "  -T, --no-target-directory  treat DEST as a normal file\n"
          "  -v, --verbose       print the name of each directory as it is created\n"),
        stdout);
  // These options are kept in one block because they refer to one another: --complete-metalog is
  // described in terms of -M and --destdir, and -U in terms of -o and -g.
  fputs(_("  -U, --unprivileged  change no owner or group: record them in the metalog\n"
          "                        (root's where -o and -g are not given)\n"
          "  -M, --metalog=FILE  append a line in mtree format to FILE for each file\n"
          "                        and directory installed: its name, type, owner,\n"
          "                        group, mode, size (and time with -p); with\n"
          "                        SOURCE_DATE_EPOCH set, every line has a time,\n"
          "                        the entry's or that one, whichever is earlier\n"
          "      --destdir=DIR   record names relative to DIR, the staging root,\n"
          "                        in which every destination must lie\n"
          "      --digest=NAME   record each file's digest too: sha256 or sha512\n"
          "      --tags=TAGS     record tags=TAGS on every line\n"
          "  -N DIR              look the names of owners and groups up in DIR/passwd\n"
          "                        and DIR/group instead of the system's databases\n"
          "      --complete-metalog  with -M and --destdir and no operands: append a\n"
          "                        line for every entry under the staging root that\n"
          "                        the metalog does not name, and again for one\n"
          "                        whose type, mode, size or link target changed\n"),
        stdout);
  // This block has its own wider column: --preserve-context ends after 24 characters, so all three
  // descriptions start after 26 and continuation lines after 28.
  fputs(_("      --preserve-context  preserve SELinux security context\n"
          "  -Z                      set SELinux security context of destination\n"
          "                            file and each created directory to default type\n"
          "      --context[=CTX]     like -Z, or if CTX is specified then set the\n"
          "                            SELinux or SMACK security context to CTX\n"),
        stdout);
  print_help_and_version_options();
  // The message ends with an empty line, which sets the table of values printed next apart from
  // this introduction.
  fputs(_("\n"
          "The backup suffix is '~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
          "The version control method may be selected via the --backup option or through\n"
          "the VERSION_CONTROL environment variable.  Here are the values:\n"
          "\n"),
        stdout);
  // Each row gives two spellings of one method, such as none and off, which are accepted by
  // --backup and VERSION_CONTROL alike.
  fputs(_("  none, off       never make backups (even if --backup is given)\n"
          "  numbered, t     make numbered backups\n"
          "  existing, nil   numbered if numbered backups exist, simple otherwise\n"
          "  simple, never   always make simple backups\n"),
        stdout);
  // The argument is the fixed word install, not invocation_name, so it stays the same when the
  // program is started under another name.
  print_ancillary_info("install");
  // Status is zero here, since the other values left at the top. The function is declared
  // noreturn, so falling off the end instead would be undefined behavior.
  exit(status);
}
