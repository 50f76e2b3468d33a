/*
 * FastLZ block compression, levels 1 and 2: one codec for the NFC data compression, the block
 * client over NFC and the compressed streams of encrypted files.
 *
 * A block is a sequence of instructions; the top three bits of the first byte carry the level
 * minus one (0 level 1, 1 level 2), and the first instruction is always a literal run. The
 * compressor also ends every block with a literal run, as other decoders of the format need.
 *
 *    000nnnnn                       literal run: the n + 1 bytes that follow (1 to 32)
 *    LLLhhhhh llllllll              match of L + 2 bytes (L 1..6, 3 to 8 bytes) at distance
 *                                   (h << 8 | l) + 1 back in the output
 *    111hhhhh eeeeeeee llllllll     level 1: match of e + 9 bytes (9 to 264)
 *    111hhhhh e.. llllllll          level 2: e is a run of 255 bytes ended by one below 255;
 *                                   the match is 9 + the sum of those bytes
 *
 * Level 1 distances reach 8192. Level 2 keeps h = 31 with l = 255 as an escape: two more bytes,
 * high byte first, give a far distance of 8192 + that value (up to 73727); plain distances
 * reach 8191. Matches may overlap the bytes they produce (a distance below the length repeats
 * a pattern).
 *
 * Both directions take the size of their output buffer and never write past it: compression
 * gives 0 when the result does not fit (or the input is empty); decompression gives 0 for a
 * block that is malformed, truncated or larger than the output. Lengths are ints, as the block
 * format's users count them; a negative length or size is refused with 0.
 */
#pragma once

extern "C" {
/*
 * Compresses with level 1 below 65536 input bytes and level 2 from there on. The result never
 * exceeds length + length / 32 + 1 bytes. Returns the compressed size, or 0.
 */
int fastlz_compress(const void *input, int length, void *output, int maxout);
/* Compresses with the given level (1 or 2; any other level gives 0). */
int fastlz_compress_level(int level, const void *input, int length, void *output, int maxout);
/* Decompresses a block of either level. Returns the decompressed size, or 0. */
int fastlz_decompress(const void *input, int length, void *output, int maxout);
}
