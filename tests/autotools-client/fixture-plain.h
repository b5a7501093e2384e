/* SPDX-License-Identifier: MIT */
#ifndef FIXTURE_PLAIN_H
#define FIXTURE_PLAIN_H
/* The answer, from the static library. */
int fixture_plain_answer(void);
#endif
