/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the drevin board stand-in (drevin_board.c) records of every store and
 * show of the attributes the lights module uses, as read back from its
 * debugfs "session" file, and the index of each attribute. Shared by the
 * board and by the test bench that reads the record (sandbox/), so that the
 * layout is one and the same on both sides.
 */
#ifndef DREVIN_BOARD_RECORD_H
#define DREVIN_BOARD_RECORD_H

#include <linux/types.h>

/* The attributes, in the order of the test bench's own list. */
enum drevin_board_attr {
	DREVIN_AMBER_BRIGHTNESS,
	DREVIN_AMBER_BLINK,
	DREVIN_GREEN_BRIGHTNESS,
	DREVIN_GREEN_BLINK,
	DREVIN_BUTTON_BRIGHTNESS,
	DREVIN_BUTTON_BLINK,	/* not on the board: no blink for backlights */
	DREVIN_LCD_BRIGHTNESS,
	DREVIN_LCD_BLINK,	/* not on the board */
	DREVIN_BATTERY_STATUS,
	DREVIN_ATTR_COUNT,
};

enum drevin_board_op {
	DREVIN_OP_STORE = 1,
	DREVIN_OP_SHOW = 2,
};

#define DREVIN_RECORD_BYTES 64

/* One store or show, 104 bytes on every architecture. */
struct drevin_board_record {
	__s64 mono_ns;	/* CLOCK_MONOTONIC when the call reached the board */
	__s64 stamp_ns;	/* the session's stamp then, or -1 */
	__s32 tid;	/* the calling thread */
	__s32 attr;	/* enum drevin_board_attr */
	__s32 op;	/* enum drevin_board_op */
	__s32 result;	/* bytes taken or shown, or -errno */
	__u32 len;	/* bytes stored or shown; the first 64 are kept */
	__u32 reserved;
	char bytes[DREVIN_RECORD_BYTES];
};

#endif
