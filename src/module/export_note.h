/*
 * The export table that a TERV-built module carries as an ELF note, so that a
 * client can resolve an export by ordinal as well as by name.
 *
 * Note owner TERV_EXPORT_NOTE_OWNER, type TERV_EXPORT_NOTE_TYPE. Its
 * descriptor is a run of NUL-terminated strings: first the module name, then
 * one "NAME@ORDINAL" per export, then an empty string.
 */
#ifndef TERV_EXPORT_NOTE_H
#define TERV_EXPORT_NOTE_H

#define TERV_EXPORT_NOTE_OWNER "ModuleDef"
#define TERV_EXPORT_NOTE_TYPE 1

#define TERV_STR_(x) #x
#define TERV_STR(x) TERV_STR_(x)

#endif
