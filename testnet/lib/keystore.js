// Web3 Secret Storage keystores made and opened by ethers, for the node's interoperability tests.
// Test keys only. Prints one JSON line and exits 0, or exits 1 when a keystore does not open.
//
//   node lib/keystore.js open FILE PASSWORD           -> {"address", "private_key"}
//   node lib/keystore.js scrypt KEY PASSWORD N        -> an ethers keystore with scrypt cost N
//   node lib/keystore.js pbkdf2 KEY PASSWORD ROUNDS   -> a keystore with PBKDF2-HMAC-SHA256
import { createCipheriv, pbkdf2Sync, randomBytes, randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";

import { Wallet, computeAddress, decryptKeystoreJsonSync, encryptKeystoreJsonSync, getBytes, hexlify, keccak256 } from "ethers";

const [command, ...args] = process.argv.slice(2);

function open(file, password) {
  try {
    const account = decryptKeystoreJsonSync(readFileSync(file, "utf8"), password);
    return { address: account.address.toLowerCase(), private_key: account.privateKey };
  } catch (error) {
    console.error(String(error.message ?? error));
    process.exit(1);
  }
}

// ethers reads PBKDF2 keystores but writes only scrypt ones, so this one is put together here
// by the standard's recipe.
function pbkdf2Keystore(key, password, rounds) {
  const salt = randomBytes(32);
  const iv = randomBytes(16);
  const derived = pbkdf2Sync(Buffer.from(password.normalize("NFKC")), salt, rounds, 32, "sha256");
  const cipher = createCipheriv("aes-128-ctr", derived.subarray(0, 16), iv);
  const ciphertext = Buffer.concat([cipher.update(Buffer.from(getBytes(key))), cipher.final()]);
  const mac = keccak256(Buffer.concat([derived.subarray(16, 32), ciphertext]));
  return {
    address: computeAddress(key).slice(2).toLowerCase(),
    id: randomUUID(),
    version: 3,
    crypto: {
      cipher: "aes-128-ctr",
      cipherparams: { iv: iv.toString("hex") },
      ciphertext: ciphertext.toString("hex"),
      kdf: "pbkdf2",
      kdfparams: { c: rounds, dklen: 32, prf: "hmac-sha256", salt: salt.toString("hex") },
      mac: mac.slice(2),
    },
  };
}

switch (command) {
  case "open":
    console.log(JSON.stringify(open(args[0], args[1])));
    break;
  case "scrypt": {
    const account = { address: new Wallet(args[0]).address, privateKey: hexlify(getBytes(args[0])) };
    console.log(encryptKeystoreJsonSync(account, args[1], { scrypt: { N: Number(args[2]) } }));
    break;
  }
  case "pbkdf2": {
    const document = JSON.stringify(pbkdf2Keystore(args[0], args[1], Number(args[2])));
    // What ethers cannot open would prove nothing about the node.
    decryptKeystoreJsonSync(document, args[1]);
    console.log(document);
    break;
  }
  default:
    console.error(`unknown command ${command}`);
    process.exit(2);
}
