#pragma once

// Writes the build's digit position tables, entry by entry, into zero-filled tables: 16 rows of
// KEY_ROW_WIDTH bytes for the key text, 16 rows of IV_ROW_WIDTH bytes for the IV text. The code is
// generated from the build's key file (cmake/GenerateKeyTables.cmake) and lives in the build tree.
void write_position_tables(volatile unsigned char* key_table, volatile unsigned char* iv_table);
