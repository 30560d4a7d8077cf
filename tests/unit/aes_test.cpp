// aes_test.cpp - unit tests of segment decryption against what the openssl command encrypts,
// and of the initialisation vector a media sequence number gives

#include "aes.h"
#include "capture.h"
#include "reset_state.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

const std::string KEY_HEX = "000102030405060708090a0b0c0d0e0f";
const std::string IV_HEX = "f0e0d0c0b0a090807060504030201000";

std::vector<unsigned char> from_hex(const std::string &hex)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// encrypted: plain encrypted by the openssl command, AES-128-CBC with PKCS#7 padding, as a
// packager does it: an encryptor independent of the code under test.
std::string encrypted(const std::string &plain)
{
    const std::string dir = make_temp_dir();
    write_file(dir + "/plain", plain);
    const std::string command = "openssl enc -aes-128-cbc -K " + KEY_HEX + " -iv " + IV_HEX +
                                " -in " + dir + "/plain -out " + dir + "/cipher";
    EXPECT_EQ(0, system(command.c_str())) << command;
    const std::string cipher = read_file(dir + "/cipher");
    remove_tree(dir);
    return cipher;
}

class Aes : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        reset_shared_state();
    }

    // decrypt: the module's decryption of cipher with key; *ok tells the result.
    std::string decrypt(const std::string &cipher, const std::string &key_hex, bool *ok,
                        std::string *err)
    {
        std::vector<unsigned char> data(cipher.begin(), cipher.end());
        data.push_back(0); // room for an empty cipher's pointer
        size_t length = cipher.size();
        const std::vector<unsigned char> key = from_hex(key_hex);
        const std::vector<unsigned char> iv = from_hex(IV_HEX);
        BOOL done = FALSE;
        captured_output said = capture_output(
            [&] { done = aes_decrypt(data.data(), &length, key.data(), iv.data(), "segment 7"); });
        *ok = done;
        *err = said.err;
        return std::string(data.begin(), data.begin() + (long)length);
    }
};

// Every plain length, a block's worth of padding included, comes back exactly.
TEST_F(Aes, DecryptsWhatOpensslEncrypts)
{
    for (size_t length : {0, 1, 15, 16, 17, 1000, 188 * 7}) {
        std::string plain;
        for (size_t i = 0; i < length; i++)
            plain += (char)(i * 7 + 3);
        const std::string cipher = encrypted(plain);
        ASSERT_EQ((length / 16 + 1) * 16, cipher.size());
        bool ok = false;
        std::string err;
        EXPECT_EQ(plain, decrypt(cipher, KEY_HEX, &ok, &err)) << length;
        EXPECT_TRUE(ok);
        EXPECT_EQ("", err);
    }
}

// A wrong key leaves no valid padding (for this text: checked by the openssl command too), and
// a cut segment is no whole number of blocks: both are said, naming the segment.
TEST_F(Aes, WrongKeyAndCutSegmentAreRefused)
{
    const std::string cipher = encrypted("a segment's bytes, forty-two of them, .....");
    bool ok = true;
    std::string err;
    (void)decrypt(cipher, "ffeeddccbbaa99887766554433221100", &ok, &err);
    EXPECT_FALSE(ok);
    EXPECT_EQ("cannot decrypt segment 7: no valid padding at its end (a wrong key?)\n", err);

    (void)decrypt(cipher.substr(0, cipher.size() - 5), KEY_HEX, &ok, &err);
    EXPECT_FALSE(ok);
    EXPECT_EQ("cannot decrypt segment 7: 43 bytes are no whole number of AES blocks\n", err);
}

// The vector of a segment without one of its own: its sequence number, big-endian, in 16 bytes.
TEST(AesIv, MediaSequenceNumberBigEndian)
{
    unsigned char iv[AES_IV_BYTES];
    aes_iv_of_sequence(0x0102030405060708ULL, iv);
    EXPECT_EQ(from_hex("00000000000000000102030405060708"),
              std::vector<unsigned char>(iv, iv + 16));
    aes_iv_of_sequence(0, iv);
    EXPECT_EQ(std::vector<unsigned char>(16, 0), std::vector<unsigned char>(iv, iv + 16));
}

} // namespace
