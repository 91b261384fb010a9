// The module's string table for front ends that have no resource section.
#pragma once

// The English text of a string-table id; "" when the table has no entry for it.
const char* StringTableText(int id);
