/* SPDX-License-Identifier: MIT */
#ifndef FIXTURE_H
#define FIXTURE_H
/* A greeting, from the shared library. */
const char* fixture_greeting(void);
#endif
