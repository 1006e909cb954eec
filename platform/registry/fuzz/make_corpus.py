#!/usr/bin/env python3
"""Writes the seed corpus of the velkreg_import fuzz target into corpus/:
import files as installers and tests write them, and their borderline forms."""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))

SEEDS = {
    "installer": r"""; written by the installer
[HKLM\SOFTWARE\VELK\VELKUKeyManager]
"LogFlag"=dword:00000001
"LogPath"=sz:/var/log/velk
@=sz:default value
[HKLM\SOFTWARE\VELK\SKF]
"SKFPath"=sz:/usr/lib/libpemberx.so
"Readers"=multi_sz:Token A|Token B
"Blob"=hex:01,02,ff,00
""",
    "user": "[HKCU\\Software\\Velk]\r\n\"Theme\"=sz:dark\r\n  \"Size\"=dword:a\r\n",
    "classes": "[HKCR\\.cer]\n@=sz:CertificateFile\n[HKEY_CLASSES_ROOT\\CertificateFile\\shell]\n",
    "long_roots": "[HKEY_LOCAL_MACHINE\\A]\n[hkey_current_user\\B\\C]\n\"x\"=hex:\n",
    "escapes": "[HKLM\\E]\n\"quote\\\"d\"=sz:a \"b\"\n\"back\\\\slash\"=sz:c:\\dir\n",
    "root_values": "[HKLM]\n\"top\"=dword:ffffffff\n[HKCU]\n@=multi_sz:\n",
    "case": "[HKLM\\Case\\Key]\n\"Name\"=sz:1\n[hklm\\CASE\\key]\n\"NAME\"=sz:2\n",
    "hex_plain": "[HKLM\\H]\n\"h\"=hex:0a0b0C0D\n\"h2\"=hex:0a,0b,\n",
    "multi": "[HKLM\\M]\n\"m\"=multi_sz:a|b|c\n\"bad\"=multi_sz:a||b\n",
    "bad_type": "[HKLM\\T]\n\"t\"=qword:1\n",
    "bad_key": "[HKXX\\T]\n",
    "value_first": "\"v\"=sz:x\n[HKLM\\T]\n",
    "blank_sz": "[HKLM\\S]\n\"s\"=sz:  padded  \n\"e\"=sz:\n",
    "deep": "[HKLM\\" + "\\".join("k%d" % i for i in range(20)) + "]\n\"d\"=dword:0\n",
    "nul_name": "[HKLM\\N]\n\"a\0b\"=sz:x\n",
}

if __name__ == "__main__":
    folder = os.path.join(HERE, "corpus", "velkreg_import")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, text in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(text.encode())
